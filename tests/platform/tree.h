/* A made-up /dev, /sys and /proc for the device rules: its devices are
** links to real character devices, which a made-up sysfs names and
** classes. */
#ifndef UARTBOX_PLATFORM_TEST_TREE_H
#define UARTBOX_PLATFORM_TEST_TREE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

class Tree : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/uartbox-tree.XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    root = tmpl;
  }
  void TearDown() override
  {
    std::string cmd = "rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
  }
  void dirs(const std::string &rel)
  {
    std::string path = root;
    size_t at = 0;
    while (at != std::string::npos) {
      size_t next = rel.find('/', at);
      path = root + "/" + rel.substr(0, next);
      (void)mkdir(path.c_str(), 0755);
      at = next == std::string::npos ? next : next + 1;
    }
  }
  void file(const std::string &rel, const std::string &text)
  {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dirs(rel.substr(0, slash));
    FILE *f = std::fopen((root + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  void link(const std::string &to, const std::string &rel)
  {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) dirs(rel.substr(0, slash));
    ASSERT_EQ(symlink(to.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  /* <root>/dev/name stands for the real device `real`, which the tree's
  ** sysfs names `name` in class `cls`. */
  dev_t device(const std::string &name, const char *real, const char *cls)
  {
    struct stat st;
    EXPECT_EQ(stat(real, &st), 0) << real;
    link(real, "dev/" + name);
    sysfs(name, st.st_rdev, cls);
    return st.st_rdev;
  }
  /* The tree's sysfs names device dev `name`, in class cls. */
  void sysfs(const std::string &name, dev_t dev, const char *cls)
  {
    char majmin[32];
    std::snprintf(majmin, sizeof majmin, "%u:%u", major(dev), minor(dev));
    dirs("sys/class/" + std::string(cls) + "/" + name);
    link(std::string("../../") + cls, "sys/class/" + std::string(cls) + "/" + name + "/subsystem");
    link("../../class/" + std::string(cls) + "/" + name, std::string("sys/dev/char/") + majmin);
  }
  std::string root;
};

#endif
