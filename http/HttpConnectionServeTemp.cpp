// TEMPORARY until vod/ lands: serve without VOD resolution. Not committed.
#include "http/HttpConnection.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpParser.h"
#include "http/HttpServerContext.h"
#include "http/HttpUrlHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
// Requests no URL handler takes are served from the web folder by their path; no VOD application
// is looked up.
void HttpConnection::serve(HTTPPacket& request) {
    if (m_closed.load()) return;
    m_requestHeader = request.header;
    if (m_context.handlers != nullptr) {
        if (HttpUrlHandler* handler = m_context.handlers->match(request.url)) {
            // When rememberHandler answers false the handler is not called, and the request still
            // ends here.
            if (rememberHandler(handler)) handler->handleRequest(&request, m_session);
            return;
        }
    }
    m_filePath.clear();
    // The parser reads the header bytes copied into m_requestHeader above.
    const HttpParser parser(m_requestHeader.data(), static_cast<int>(m_requestHeader.size()));
    m_channel = parser.getParameter("channel");
    std::string trimmed = request.url;
    ServerUtil::trim(trimmed);
    // Example: "/a/b.html?x=1" gives "/a/b.html"; without a '?' the whole trimmed target is kept.
    m_urlPath = trimmed.substr(0, trimmed.find('?'));
    handleWebRequest(m_urlPath);
}
bool HttpConnection::deliverFromCluster(const HTTPPacket&) { return false; }
void HttpConnection::resolveFile(const HTTPPacket&, const HttpParser&) {}
void HttpConnection::resolveSplitFolder(const std::string&, const std::string&, const HTTPPacket&) {}
