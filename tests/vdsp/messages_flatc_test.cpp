// flatc, with a schema typed independently from the message tables, decodes a frame of
// every written kind to the JSON we expect.
#include "messages_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vdsp_messages_test {
namespace {

// Drops whitespace outside string literals.
std::string compact(const std::string& json) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char ch : json) {
    if (in_string) {
      out += ch;
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
      out += ch;
    } else if (!isspace(static_cast<unsigned char>(ch))) {
      out += ch;
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VdspMessagesFlatc, DecodesEveryWrittenKind) {
  char dir_template[] = "/tmp/vdsp_messages_flatc_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  const auto& cases = round_trip_cases();
  std::string command = std::string("'") + VDSP_TEST_FLATC + "' --json --raw-binary --strict-json -o '" + dir +
                        "' '" + VDSP_TEST_SCHEMA + "' --";
  std::vector<std::string> stems;
  for (size_t i = 0; i < cases.size(); ++i) {
    Context c;
    const Bytes frame = write_frame(c, 77, cases[i].write);
    ASSERT_GT(frame.size(), 12u);
    const std::string stem = "case" + std::to_string(i);
    const std::string bin = std::string(dir) + "/" + stem + ".bin";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(frame.data() + 12),
                                                static_cast<std::streamsize>(frame.size() - 12));
    command += " '" + bin + "'";
    stems.push_back(stem);
  }
  command += " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string json = read_file(std::string(dir) + "/" + stems[i] + ".json");
    EXPECT_EQ(cases[i].json, compact(json));
  }
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(0, system(cleanup.c_str()));
}

}  // namespace
}  // namespace vdsp_messages_test
