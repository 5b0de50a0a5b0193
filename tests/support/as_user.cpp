/*
 * Finds out whether another user can run a program by calling access in a forked child that has
 * taken on that user's ids. UnreachableAsUser asks about the file first and walks its directories
 * only to explain a refusal. ProgramFor treats the empty answer as a yes and otherwise tries a
 * copy in another directory.
 */
#include "support/as_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/multiproc.h"

namespace qlx::test {

namespace {

// access(path, mode) as uid:gid, in a child (the ids of this process stay).
bool AccessAs(uid_t uid, gid_t gid, const std::string &path, int mode) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The order matters: once setuid has given up root, the group calls would be refused. Exit
    // code 2 counts as no access, since the parent accepts only 0.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  return WaitChild(pid, 60000) == 0;
}

}  // namespace

std::string UnreachableAsUser(uid_t uid, gid_t gid, const std::string &path) {
  if (AccessAs(uid, gid, path, X_OK)) return "";
  const std::filesystem::path p = std::filesystem::absolute(path);
  std::filesystem::path dir;
  // Goes from the root down: for /a/b/prog it tries /, /a and /a/b, so the outermost closed
  // directory is the one reported.
  for (const auto &part : p.parent_path()) {
    dir /= part;
    if (!AccessAs(uid, gid, dir.string(), X_OK))
      return "user " + std::to_string(uid) + " cannot enter " + dir.string() + " on the way to " + path +
             "; let others search it (chmod o+x " + dir.string() +
             ") or keep the build tree where every user may reach it";
  }
  return "user " + std::to_string(uid) + " may not run " + path + "; make it executable by others";
}

std::string ProgramFor(uid_t uid, gid_t gid, const std::string &program, const std::string &dir,
                       std::string *why) {
  const std::string direct = UnreachableAsUser(uid, gid, program);
  if (direct.empty()) return program;
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
  // The copy is tested as the user too, because |dir| itself may be closed to that user.
  if (!ec && UnreachableAsUser(uid, gid, copy).empty()) return copy;
  *why = direct + " (and a copy in " + dir + " does not run either)";
  return "";
}

}  // namespace qlx::test
