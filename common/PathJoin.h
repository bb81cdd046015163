#pragma once

#include <optional>
#include <string>

// The two ways a path is built from a folder and a name.
//
// joinPath is for names the program itself chooses ("conf/startup.xml", "dump/"): it only puts exactly
// one '/' between the two parts.
//
// joinOutsideName is for every name that comes from outside (a client, a configuration a user edits, a
// peer): application, stream, file, channel and split-piece names. It refuses the name when it is
// empty, too long, absolute, holds a ".." component, a '\', a control character or a NUL byte, or when
// the path it leads to, with every symbolic link resolved, lies outside `base`. Symbolic links inside
// `base` that lead elsewhere are therefore refused too. The base is taken as it is at the call, through
// whatever link names it now (an operator may swap that link to deploy a new tree): each component of
// the name is looked at under it (lstat), and the base and the path are resolved whole only when one is
// a symbolic link.

std::string joinPath(const std::string& folder, const std::string& name);

[[nodiscard]] std::optional<std::string> joinOutsideName(const std::string& base, const std::string& name);

// The same checks of the name alone, without looking at the file system, for a look-up among paths the
// program itself made under `base` with joinOutsideName (a cache keyed by them): nothing is opened by
// the result, and a path the program did not make finds nothing there.
[[nodiscard]] std::optional<std::string> joinNameUnresolved(const std::string& base, const std::string& name);

// True when something (a file, a folder, or what a symbolic link leads to) is at the path.
[[nodiscard]] bool pathExists(const std::string& path);
// True when a folder, or a symbolic link to one, is at the path.
[[nodiscard]] bool isFolder(const std::string& path);
