// as_user.h - checks for tests that run a program as another user.
//
// Tests run as root; some start a program (or open a file of the build
// tree) as an unprivileged user, who must be able to reach it: a checkout
// in a directory only its owner may enter (/root, or what mktemp -d makes)
// keeps that user out. These helpers ask the question the way the user
// would (access(2) in a child that changed its ids) and name the directory
// in the way.
#ifndef QLX_TESTS_SUPPORT_AS_USER_H
#define QLX_TESTS_SUPPORT_AS_USER_H

#include <sys/types.h>

#include <string>

namespace qlx::test {

// "" when |uid|:|gid| may execute |path|; otherwise a sentence naming the
// first directory on the way the user may not search (or the file itself)
// and what to change.
std::string UnreachableAsUser(uid_t uid, gid_t gid, const std::string &path);

// A program the user can execute: |program| itself when reachable, else a
// copy of it at |dir|/<file name> (owned by root, mode 0755; |dir| must be
// reachable). Sets *why and returns "" when neither is.
std::string ProgramFor(uid_t uid, gid_t gid, const std::string &program, const std::string &dir,
                       std::string *why);

}  // namespace qlx::test

#endif
