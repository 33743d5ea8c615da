/*
 * Resolves the user's standard folders from a map of environment variables, so the tests need not
 * change the real environment. PMF_DATA_HOME puts every checked folder under one root; otherwise
 * the XDG variables apply, then the user-dirs.dirs file for documents and downloads, then defaults
 * under HOME. The file's parser is also tested alone on plain text.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using pmf::platform::resolve_known_folders;

TEST(KnownFolders, DataHomeReplacesEveryRoot) {
  // The HOME and XDG values are set as well to show that they lose: config_home comes from
  // /t/run1, not from /home/u/.cfg.
  auto k = resolve_known_folders({{"PMF_DATA_HOME", "/t/run1"},
                                  {"HOME", "/home/u"},
                                  {"XDG_CONFIG_HOME", "/home/u/.cfg"},
                                  {"XDG_RUNTIME_DIR", "/run/user/1"}});
  EXPECT_EQ(k.config_home, "/t/run1/config");
  EXPECT_EQ(k.data_home, "/t/run1/data");
  EXPECT_EQ(k.runtime_dir, "/t/run1/runtime");
  EXPECT_EQ(k.documents, "/t/run1/Documents");
  EXPECT_EQ(k.downloads, "/t/run1/Downloads");
  EXPECT_EQ(k.temp, "/t/run1/tmp");
}

TEST(KnownFolders, XdgValuesAndTheirDefaults) {
  auto k = resolve_known_folders({{"HOME", "/home/u"},
                                  {"XDG_CONFIG_HOME", "/cfg"},
                                  {"XDG_DATA_HOME", "relative/ignored"},
                                  {"XDG_RUNTIME_DIR", "/run/user/7"},
                                  {"XDG_DOWNLOAD_DIR", "/dl"}});
  EXPECT_EQ(k.config_home, "/cfg");
  // A relative XDG value is ignored, as the XDG base directory specification asks, so the default
  // under HOME is used.
  EXPECT_EQ(k.data_home, "/home/u/.local/share");
  EXPECT_EQ(k.cache_home, "/home/u/.cache");
  EXPECT_EQ(k.runtime_dir, "/run/user/7");
  EXPECT_EQ(k.downloads, "/dl");
  EXPECT_EQ(k.documents, "/home/u/Documents");
  auto no_runtime = resolve_known_folders({{"HOME", "/home/u"}, {"TMPDIR", "/scratch"}});
  // Without XDG_RUNTIME_DIR the folder goes under TMPDIR, with the user id in its name to keep
  // users of a shared temporary folder apart.
  EXPECT_EQ(no_runtime.runtime_dir, "/scratch/pmf-runtime-" + std::to_string(::getuid()));
}

TEST(KnownFolders, UserDirsFileIsRead) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Unduhan\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
      "XDG_MUSIC_DIR=unquoted\n";
  // $HOME is replaced by the home passed in, not by the process's own.
  EXPECT_EQ(pmf::platform::user_dir_from_text(text, "XDG_DOWNLOAD_DIR", "/home/u"), "/home/u/Unduhan");
  EXPECT_EQ(pmf::platform::user_dir_from_text(text, "XDG_DOCUMENTS_DIR", "/home/u"), "/data/docs");
  // A value without quotes is not accepted, and the empty string reports that nothing usable was
  // found.
  EXPECT_EQ(pmf::platform::user_dir_from_text(text, "XDG_MUSIC_DIR", "/home/u"), "");

  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("pmf-kf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "user-dirs.dirs") << text;
  // The file is looked up in the config home, which is why XDG_CONFIG_HOME points at the folder
  // just written.
  auto k = resolve_known_folders({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", dir.string()}});
  EXPECT_EQ(k.downloads, "/home/u/Unduhan");
  EXPECT_EQ(k.documents, "/data/docs");
  std::filesystem::remove_all(dir);
}
