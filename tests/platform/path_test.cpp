// The path half of the seam: resolution under the simulated root, shm and
// named semaphores as files there, and the observable syslog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/path.h"
#include "support/temp_root.h"

namespace {

using qlx::test::TempRoot;

TEST(PathSeam, ResolvesInsideRootAndRejectsBadInput) {
  TempRoot root;
  char out[4096];
  ASSERT_EQ(qlx_plat_path("/etc/qlx_config", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root.Sys("/etc/qlx_config"));
  EXPECT_EQ(qlx_plat_path("relative", out, sizeof out), -EINVAL);
  char small[8];
  // The path alone has 15 characters, so eight bytes cannot hold it even before the root is put in
  // front. Errors come back as negative errno values.
  EXPECT_EQ(qlx_plat_path("/etc/qlx_config", small, sizeof small), -ENAMETOOLONG);
}

TEST(PathSeam, ShmObjectsAreFilesUnderTheRoot) {
  TempRoot root;
  int fd = qlx_plat_shm_open("/qlx_gid_bitmap", O_CREAT | O_RDWR, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  EXPECT_EQ(stat(root.Sys("/dev/shm/qlx_gid_bitmap").c_str(), &st), 0);
  // The name is given without the slash used at opening; both spellings must reach the same file.
  EXPECT_EQ(qlx_plat_shm_unlink("qlx_gid_bitmap"), 0);
  EXPECT_NE(stat(root.Sys("/dev/shm/qlx_gid_bitmap").c_str(), &st), 0);
}

TEST(PathSeam, NamedSemaphoreWorksAcrossFork) {
  TempRoot root;
  // The count starts at 0, so the parent's wait can succeed only through the child's post.
  sem_t *s = qlx_plat_sem_open("g_sem_1", O_CREAT | O_EXCL, 0660, 0);
  ASSERT_NE(s, SEM_FAILED);
  EXPECT_EQ(qlx_plat_sem_open("g_sem_1", O_CREAT | O_EXCL, 0660, 0), SEM_FAILED);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the semaphore by name instead of using the inherited pointer, which shows
    // that the name leads to the same object.
    sem_t *c = qlx_plat_sem_open("g_sem_1", 0, 0, 0);
    _exit(c == SEM_FAILED || sem_post(c) != 0);
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // sem_timedwait takes an absolute CLOCK_REALTIME deadline; ten seconds from now keeps a lost
  // post from hanging the test.
  ts.tv_sec += 10;
  EXPECT_EQ(sem_timedwait(s, &ts), 0);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qlx_plat_sem_close(s), 0);
  EXPECT_EQ(qlx_plat_sem_unlink("g_sem_1"), 0);
}

TEST(PathSeam, SyslogIsObservable) {
  TempRoot root;
  qlx_plat_syslog(3, "hello");
  // Each record is the priority, a space, the message and a newline. Comparing the whole file also
  // shows that nothing else was logged under this root.
  EXPECT_EQ(root.ReadFile("/var/log/syslog"), "3 hello\n");
}

}  // namespace
