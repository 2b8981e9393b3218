// Build-time tool: embeds a list of files from one folder as brotli streams in
// a C++ table, with the SHA-256 script hashes the page's policy needs.
//
//   pixmill_embed_assets ROOT OUT.cpp OUT.h NAMESPACE::FUNCTION FILE...
//
// Each FILE is a path below ROOT; its key is "/" + FILE.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/tools/embed.h"

using namespace pixmill::shell::embed;

static bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Writes only when the content changed, so dependants are not rebuilt needlessly.
static bool write_file(const std::string& path, const std::string& data) {
    std::string old;
    if (read_file(path, old) && old == data) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out.flush());
}

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " ROOT OUT.cpp OUT.h NAMESPACE::FUNCTION FILE...\n";
        return 2;
    }
    std::string root = argv[1];
    std::vector<Asset> assets;
    for (int i = 5; i < argc; ++i) {
        std::string rel = argv[i];
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        Asset a{"/" + rel, {}};
        if (!read_file(root + "/" + rel, a.data)) {
            std::cerr << "cannot read " << root << "/" << rel << "\n";
            return 1;
        }
        assets.push_back(std::move(a));
    }
    std::string header_path = argv[3];
    std::string header_name = header_path.substr(header_path.find_last_of('/') + 1);
    auto table = emit_table(assets, argv[4], header_name);
    if (!table) {
        std::cerr << table.error() << "\n";
        return 1;
    }
    if (!write_file(argv[2], table->source) || !write_file(header_path, table->header)) {
        std::cerr << "cannot write the outputs\n";
        return 1;
    }
    return 0;
}
