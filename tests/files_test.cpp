// The user's files: every writer against a table of things that may sit at its target, every
// reader against a table of sources, and the rule for showing outside text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/files.h"
#include "core/wallet.h"
#include "core/wallet/labels.h"
#include "tests/support/phrases.h"

using namespace zut;
namespace fs = std::filesystem;

namespace {

using zut::test::PHRASE;
const std::string PASSWORD = "files test password";
constexpr uid_t OTHER_USER = 65534;
const bool ROOT = ::geteuid() == 0;

class Files : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/zut_files_XXXXXX";  // mode 0700
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What sits at a path, in words, to tell that a refused write changed nothing there.
std::string what_is(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::string kind = S_ISREG(st.st_mode)    ? "file"
                     : S_ISDIR(st.st_mode)  ? "folder"
                     : S_ISLNK(st.st_mode)  ? "link"
                     : S_ISFIFO(st.st_mode) ? "fifo"
                     : S_ISSOCK(st.st_mode) ? "socket"
                                            : "device";
  return kind + " of uid " + std::to_string(st.st_uid) + (S_ISREG(st.st_mode) ? ": " + file_text(path) : "");
}

// A socket file that stays bound while the test runs.
struct BoundSocket {
  int fd = -1;
  explicit BoundSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~BoundSocket() { ::close(fd); }
};

}  // namespace

// Each writer of a user's file against what may sit at its target: written only where a regular
// file of this user's is or nothing is, in a folder no other user can write; refused with the
// reason otherwise, and what was there is still there.
TEST_F(Files, EveryWriterReplacesOnlyTheUsersRegularFiles) {
  const auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string own = at("own.zutw");
  wallet->save(own, PASSWORD);
  struct Writer {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  const std::vector<Writer> writers = {
      {"save", [&](const std::string& p) { ZUTWallet::from_mnemonic(PHRASE)->save(p, PASSWORD); }},
      {"backup", [&](const std::string& p) { wallet->backup(own, p, PASSWORD, true); }},
      {"labels export",
       [&](const std::string& p) {
         write_bip329_file(p, {{LabelKind::addr, "x", "y"}}, own);
       }},
      {"CSV export", [&](const std::string& p) { write_file_atomically(p, "date,txid\r\n", "Cannot write"); }},
  };
  struct Target {
    const char* name;
    std::function<std::string()> make;  // the path to write; empty: cannot be made here
    const char* refusal;                // part of the reason; nullptr: written
  };
  const std::vector<Target> targets = {
      {"a regular file", [&] { return std::ofstream(at("f")) << "old", at("f"); }, nullptr},
      {"nothing", [&] { return at("new"); }, nullptr},
      {"a link to a file of the user's",
       [&] {
         std::ofstream(at("real")) << "old";
         fs::create_symlink(at("real"), at("link"));
         return at("link");
       },
       nullptr},
      {"a FIFO", [&] { return ::mkfifo(at("fifo").c_str(), 0600), at("fifo"); }, "it is a pipe (FIFO)"},
      {"a device",
       [&] {
         if (!ROOT) return std::string();
         ::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3));
         return at("null");
       },
       "it is a device"},
      {"/dev/null itself", [] { return std::string("/dev/null"); }, "it is a device"},
      {"a socket", [&] { return at("sock"); }, "it is a socket"},
      {"a folder", [&] { return fs::create_directory(at("folder")), at("folder"); }, "Is a directory"},
      {"a link to a FIFO",
       [&] {
         ::mkfifo(at("fifo2").c_str(), 0600);
         fs::create_symlink(at("fifo2"), at("to-fifo"));
         return at("to-fifo");
       },
       "it is a pipe (FIFO)"},
      {"a dangling link into a folder open to all",
       [&] {
         fs::create_directory(at("open"));
         fs::permissions(at("open"), fs::perms::all);
         fs::create_symlink(at("open") + "/got-it.zutw", at("planted"));
         return at("planted");
       },
       "can be written by other users"},
      {"a file in a sticky folder open to all",
       [&] {
         fs::create_directory(at("tmp"));
         ::chmod(at("tmp").c_str(), 01777);
         return at("tmp") + "/x";
       },
       "can be written by other users"},
      {"another user's file",
       [&] {
         if (!ROOT) return std::string();
         std::ofstream(at("theirs")) << "old";
         EXPECT_EQ(::chown(at("theirs").c_str(), OTHER_USER, OTHER_USER), 0);
         return at("theirs");
       },
       "belongs to another user (uid 65534)"},
      {"a file in another user's folder",
       [&] {
         if (!ROOT) return std::string();
         fs::create_directory(at("their-folder"));
         EXPECT_EQ(::chown(at("their-folder").c_str(), OTHER_USER, OTHER_USER), 0);
         return at("their-folder") + "/x";
       },
       "belongs to another user (uid 65534)"},
  };
  for (const Writer& w : writers) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(w.name) + " over " + t.name);
      std::optional<BoundSocket> socket;
      if (std::string(t.name) == "a socket") socket.emplace(at("sock"));
      const std::string path = t.make();
      if (path.empty()) continue;  // not root: the case cannot be made
      const std::string before = what_is(path);
      const std::string real = what_is(resolve_path(path));
      try {
        w.write(path);
        EXPECT_EQ(t.refusal, nullptr) << "written";
        EXPECT_EQ(what_is(path).substr(0, 4), before == "nothing" ? "file" : before.substr(0, 4));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } catch (const std::exception& e) {
        ASSERT_NE(t.refusal, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(t.refusal), std::string::npos) << e.what();
        EXPECT_EQ(what_is(path), before);
        EXPECT_EQ(what_is(resolve_path(path)), real);
      }
      // Only what the case made goes; /dev/null stays.
      if (path.starts_with(dir.string())) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir))
          if (entry.path() != own && entry.path().filename().string()[0] != '.') fs::remove_all(entry.path(), ec);
      }
    }
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Folders the program makes are the user's alone, whatever the umask.
TEST_F(Files, FoldersAreMadePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const std::string wallet = at("a/b/c/w.zutw");
  ZUTWallet::from_mnemonic(PHRASE)->save(wallet, PASSWORD);
  for (const std::string& folder : {at("a"), at("a/b"), at("a/b/c")}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  make_private_dirs(at("x/y"));
  struct stat st {};
  ASSERT_EQ(::stat(at("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::umask(old);
  // A file in the way of a folder is an error, not a folder.
  std::ofstream(at("plain")) << "x";
  EXPECT_THROW(make_private_dirs(at("plain/sub")), fs::filesystem_error);
}

// Every reader of a file the user names takes only a regular file within its bound, and never
// waits on a pipe or a device.
TEST_F(Files, ReadersTakeOnlyBoundedRegularFiles) {
  std::ofstream(at("labels.jsonl")) << R"({"type": "tx", "ref": ")" << std::string(64, 'a') << R"(", "label": "rent"})"
                                    << "\n";
  ::mkfifo(at("fifo").c_str(), 0600);
  fs::create_directory(at("folder"));
  BoundSocket socket(at("sock"));
  fs::create_symlink(at("labels.jsonl"), at("link"));
  std::ofstream(at("big")) << std::string(1000, 'x');
  struct Source {
    std::string path;
    const char* refusal;  // nullptr: read
  };
  const std::vector<Source> sources = {
      {at("labels.jsonl"), nullptr},
      {at("link"), nullptr},
      {at("fifo"), "it is a pipe (FIFO)"},
      {"/dev/zero", "it is a device"},
      {"/dev/stdin", "not a regular file"},
      {at("folder"), "it is a folder"},
      {at("sock"), "it is a socket"},
      {at("big"), "larger than 999 bytes"},
      {at("missing"), "No such file or directory"},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.path);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const std::string text = read_user_file(s.path, 999, "Cannot read labels");
      EXPECT_EQ(s.refusal, nullptr);
      EXPECT_EQ(text.substr(0, 10), R"({"type": ")");
      EXPECT_EQ(read_bip329_file(s.path, ZUT_MAINNET).records.size(), 1u);
    } catch (const std::exception& e) {
      ASSERT_NE(s.refusal, nullptr) << e.what();
      const std::string what = e.what();
      // /dev/stdin is a pipe, a terminal or a file, depending on how the test runs.
      if (s.path != "/dev/stdin") {
        EXPECT_NE(what.find(s.refusal), std::string::npos) << what;
      }
      EXPECT_NE(what.find("Cannot read labels"), std::string::npos) << what;
      if (s.path != at("big")) {
        EXPECT_THROW(read_bip329_file(s.path, ZUT_MAINNET), std::exception);
      }
    }
    // Refused at once: never blocked on a pipe with no writer (a minute is a hang, not a load).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  }
  EXPECT_EQ(read_user_file(at("big"), 1000, "Cannot read").size(), 1000u);
}

// One rule for outside text wherever it is shown: control, line-break and direction characters,
// and bytes that are not UTF-8, written out as escapes; everything else as it is.
TEST(OutsideText, PrintableEscapesWhatCouldPoseAsTheProgramsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"rent", "rent"},
      {"Café ✓ שלום \u200f", "Café ✓ שלום \u200f"},  // a right-to-left mark stays
      {"a\r\nMessage: Address verified", "a\\u000d\\u000aMessage: Address verified"},
      {"\x1b[2K{\"txid\":1}\x1b[8m", "\\u001b[2K{\"txid\":1}\\u001b[8m"},
      {"evil \u202egnp.exe", "evil \\u202egnp.exe"},
      {"\u2066x\u2069\u2028", "\\u2066x\\u2069\\u2028"},
      {"tab\there\x7f\u0085", "tab\\u0009here\\u007f\\u0085"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\xff\xfe ok \xc3", "\\xff\\xfe ok \\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << text;
}
