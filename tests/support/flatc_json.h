// flatc as an independent decoder of what our hand-written tables put on the wire:
// writes each flatbuffer to a file, has flatc turn them into JSON under a test schema,
// and hands back the JSON of each without whitespace.
#pragma once

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelvo_test {

// Drops whitespace outside string literals.
inline std::string compact_json(const std::string& json) {
    std::string out;
    bool in_string = false, escaped = false;
    for (char ch : json) {
        if (in_string) {
            out += ch;
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
            out += ch;
        } else if (!isspace(static_cast<unsigned char>(ch))) {
            out += ch;
        }
    }
    return out;
}

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Decodes the flatbuffer that starts `skip` bytes into each frame. On success fills
// `json` with one compact JSON text per frame, in order; otherwise `output` holds what
// flatc said.
inline bool flatc_decode(const char* flatc, const char* schema,
                         const std::vector<std::vector<uint8_t>>& frames, size_t skip,
                         std::vector<std::string>* json, std::string* output) {
    char dir_template[] = "/tmp/zelvo_flatc_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return false;
    std::string command = std::string("'") + flatc + "' --json --raw-binary --strict-json -o '" +
                          dir + "' '" + schema + "' --";
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].size() < skip) return false;
        const std::string bin = std::string(dir) + "/f" + std::to_string(i) + ".bin";
        std::ofstream(bin, std::ios::binary)
            .write(reinterpret_cast<const char*>(frames[i].data() + skip),
                   static_cast<std::streamsize>(frames[i].size() - skip));
        command += " '" + bin + "'";
    }
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) *output += buf;
    const int status = pclose(p);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) {
        json->clear();
        for (size_t i = 0; i < frames.size(); ++i) {
            json->push_back(compact_json(
                read_whole_file(std::string(dir) + "/f" + std::to_string(i) + ".json")));
        }
    }
    const std::string cleanup = std::string("rm -rf '") + dir + "'";
    if (system(cleanup.c_str()) != 0) *output += "could not remove " + std::string(dir);
    return ok;
}

}  // namespace zelvo_test
