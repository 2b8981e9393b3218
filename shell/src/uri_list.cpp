#include "shell/src/uri_list.h"

#include <glib.h>

#include <memory>

namespace pixmill::shell {

namespace {
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GlibText = std::unique_ptr<char, GFree>;
}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view list) {
    // GLib reads the list as a C string; a selection may end in a NUL byte.
    std::string text(list.substr(0, list.find('\0')));
    std::vector<std::string> paths;
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    for (gchar** uri = uris; uri && *uri; ++uri) {
        gchar* host = nullptr;
        GlibText path(g_filename_from_uri(*uri, &host, nullptr));
        GlibText host_owner(host);
        if (!path) continue;  // not a local file, or a bad or NUL escape
        if (host && std::string_view(host) != "localhost") continue;
        paths.emplace_back(path.get());
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace pixmill::shell
