// A stand-in for the curl program, so that no download test reaches outside
// this machine. It is a shell script that records the arguments it received
// (one a line, the program first) and then, by its mode, writes the part
// file from a local source file, fails like curl with an error text, writes
// the wrong bytes, or writes part of the file and waits until the test
// releases it. The tests point NORVANE_CURL at it.
#ifndef NORVANE_TESTS_SUPPORT_FAKE_CURL_H_
#define NORVANE_TESTS_SUPPORT_FAKE_CURL_H_

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace norvane::testing {

class FakeCurl {
 public:
  enum class Mode { kServe, kFail, kWrongBytes, kStall };

  // The script and its control files live in `dir`; it serves `source`.
  FakeCurl(const std::filesystem::path& dir, const std::filesystem::path& source) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    write_file(dir_ / "source", read_file(source));
    // Arguments: ${15} is the part file, ${17} curl's error log (both relative
    // to the working folder), ${18} the URL.
    write_file(program(),
               "#!/bin/sh\n"
               "ctl='" + dir_.string() + "'\n"
               "printf '%s\\n' \"$0\" \"$@\" > \"$ctl/args\"\n"
               "pwd > \"$ctl/cwd\"\n"
               "mode=$(cat \"$ctl/mode\")\n"
               "case \"$mode\" in\n"
               "  serve) cp \"$ctl/source\" \"${15}\" ;;\n"
               "  fail) printf 'curl: (22) The requested URL returned error: 404\\n\\tline two\\n' > \"${17}\"; exit 22 ;;\n"
               "  wrong) head -c \"$(wc -c < \"$ctl/source\")\" /dev/zero > \"${15}\" ;;\n"
               "  stall) head -c 1000 \"$ctl/source\" > \"${15}\"\n"
               "         while [ ! -e \"$ctl/release\" ]; do sleep 0.05; done\n"
               "         cp \"$ctl/source\" \"${15}\" ;;\n"
               "esac\n");
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    set_mode(Mode::kServe);
  }

  std::filesystem::path program() const { return dir_ / "curl"; }

  void set_mode(Mode mode) {
    const char* names[] = {"serve", "fail", "wrong", "stall"};
    write_file(dir_ / "mode", names[static_cast<int>(mode)]);
    std::filesystem::remove(dir_ / "release");
  }
  void release() const { write_file(dir_ / "release", ""); }

  bool ran() const { return std::filesystem::exists(dir_ / "args"); }
  void forget_run() const { std::filesystem::remove(dir_ / "args"); }
  // The arguments of the last run, the program first.
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    std::string all = read_file(dir_ / "args");
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  std::string working_folder() const {
    std::string cwd = read_file(dir_ / "cwd");
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    return cwd;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_FAKE_CURL_H_
