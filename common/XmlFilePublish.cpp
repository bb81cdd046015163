/*
 * Loads the XML files the programs rewrite whole, and publishes them back with an atomic write.
 * loadXmlFile opens the path itself and checks that it is a regular file. It then hands the stream
 * to TinyXML and sorts the outcome into loaded, missing, unreadable or damaged, with a reason
 * text. loadXmlForChange turns that outcome into a decision: go on with the loaded document,
 * refuse with an error line, or set a damaged file of the program's own aside and start a fresh
 * document with the given root. saveXmlAtomically prints the document and writes it through
 * writeFileAtomically.
 */
#include "common/XmlFilePublish.h"

#include "common/AtomicFileWrite.h"
#include "common/Log.h"
#include "common/RenameNoReplace.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

XmlFileLoad failed(XmlFileState state, std::string reason) { return {state, std::move(reason)}; }

std::string errorText(const char* doing, int error) { return std::string(doing) + ": " + std::strerror(error); }

// Why TinyXML refused text it read whole.
std::string parseFailure(const TiXmlDocument& document) {
    if (document.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) return "is empty";
    // TinyXML knows no place for an error where the text ran out.
    if (document.ErrorRow() == 0) return std::string("does not parse (at its end: ") + document.ErrorDesc() + ")";
    return "does not parse (line " + std::to_string(document.ErrorRow()) + ", column " +
           std::to_string(document.ErrorCol()) + ": " + document.ErrorDesc() + ")";
}

}  // namespace

XmlFileLoad loadXmlFile(TiXmlDocument& document, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only ENOENT counts as missing; any other open failure, such as a permission error or too
        // many open files, is Unreadable, so the file is never replaced.
        if (errno == ENOENT) return failed(XmlFileState::Missing, "is missing");
        return failed(XmlFileState::Unreadable, errorText("cannot be opened", errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // errno is saved before close, which could overwrite it.
        const int error = errno;
        ::close(fd);
        return failed(XmlFileState::Unreadable, errorText("cannot be examined", error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return failed(XmlFileState::Unreadable, "is not a regular file");
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return failed(XmlFileState::Unreadable, errorText("cannot be opened", error));
    }
    // errno is cleared first, so that afterwards a nonzero value tells a failed read from a short
    // one that set no error.
    errno = 0;
    const bool parsed = document.LoadFile(file);
    const int error = errno;
    // fclose also closes fd, which fdopen gave to the stream.
    std::fclose(file);
    if (parsed) {
        if (document.RootElement() != nullptr) return {XmlFileState::Loaded, ""};
        return failed(XmlFileState::Damaged, "has no root element");
    }
    // TinyXML says "opening" for a read that failed or came short as well.
    if (document.ErrorId() == TiXmlBase::TIXML_ERROR_OPENING_FILE) {
        return failed(XmlFileState::Unreadable,
                      error != 0 ? errorText("cannot be read", error) : "cannot be read whole (it changed meanwhile)");
    }
    return failed(XmlFileState::Damaged, parseFailure(document));
}

bool loadXmlForChange(TiXmlDocument& document, const std::string& path, const char* rootName, const char* what,
                      DamagedXmlFile damaged) {
    const XmlFileLoad load = loadXmlFile(document, path);
    switch (load.state) {
        case XmlFileState::Loaded:
            return true;
        case XmlFileState::Unreadable:
            logError("%s: %s %s: the change is refused and the file is not written", what, path.c_str(),
                     load.reason.c_str());
            return false;
        case XmlFileState::Missing:
            // With SetAsideAndStartAnew, a missing file falls through to the new document below,
            // with nothing logged.
            if (damaged == DamagedXmlFile::LeaveAlone) return false;
            break;
        case XmlFileState::Damaged: {
            if (damaged == DamagedXmlFile::LeaveAlone) return false;
            const std::optional<std::string> aside = moveAsideAsBackup(path);
            if (!aside) {
                logError("%s: %s %s and cannot be kept aside (%s): the change is refused and the file is not written",
                         what, path.c_str(), load.reason.c_str(), std::strerror(errno));
                return false;
            }
            logWarn("%s: %s does not parse, kept as %s", what, path.c_str(), aside->c_str());
            break;
        }
    }
    // Replacing the document drops whatever TinyXML parsed before its error, so only the new root
    // element remains.
    document = TiXmlDocument();
    document.InsertEndChild(TiXmlElement(rootName));
    return true;
}

bool saveXmlAtomically(const TiXmlDocument& document, const std::string& path, mode_t mode, const char* what) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    if (writeFileAtomically(path, printer.Str(), mode)) return true;
    logError("%s: cannot write %s: %s", what, path.c_str(), std::strerror(errno));
    return false;
}
