#pragma once
// Folders the tool trusts (its data folder, ports folder, crash folder, peer socket folder): a
// real folder, not a link, owned by this user and closed to the others as far as asked.
#include <sys/types.h>

#include <string>

namespace zentor {

// Empty when dir is such a folder and has none of the `forbidden` mode bits (022: nobody else
// may write, 077: nobody else may enter); else one line saying why not, naming it "<what> <dir>".
std::string PrivateDirProblem(const std::string& dir, const std::string& what, mode_t forbidden);

// Creates dir (its parent must exist) with mode 0700 whatever the umask when it is missing,
// then checks it as PrivateDirProblem does.
std::string MakePrivateDir(const std::string& dir, const std::string& what, mode_t forbidden);

}  // namespace zentor
