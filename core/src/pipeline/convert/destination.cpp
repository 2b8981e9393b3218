#include "pipeline/convert/destination.h"

#include "base/text.h"

#include <sys/stat.h>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSkipTaken = "同じ名前のファイルがあるため、スキップしました";
constexpr const char* kSkipDeclined = "同じ名前のファイルを上書きしなかったため、スキップしました";

}  // namespace

std::string path_key(const fs::path& path) { return to_lower_unicode(to_valid_utf8(path.string())); }

ConvertResult<fs::path> resolve_destination_dir(const JobContext& context, const JobItem& item) {
    const DestinationSettings& dest = context.settings.destination;
    fs::path source_folder = item.path.parent_path();
    if (dest.mode != DestinationMode::Folder) return source_folder;

    std::string_view trimmed = trim_white_space(dest.folder);
    if (trimmed.empty()) return unexpected(ConvertError::other("保存先のフォルダが指定されていません"));
    fs::path base{std::string(trimmed)};

    if (dest.keepStructure && item.root) {
        fs::path root = *item.root;
        if (root.filename().empty() && root.has_relative_path()) root = root.parent_path();  // "Photos/"
        fs::path root_parent = root.parent_path();
        if (!root_parent.empty() && root_parent != root) {  // "/" is its own parent
            // Outside the dropped folder the relative path climbs with "..", or cannot be made at all.
            fs::path rest = source_folder.lexically_relative(root_parent);
            if (!rest.empty() && *rest.begin() != "..") return rest == "." ? base : base / rest;
        }
    }
    return base;
}

fs::path join_output_path(const fs::path& folder, const std::string& file_name) {
    if (folder.empty()) return fs::path(file_name);
    return folder / file_name;
}

bool output_path_taken(const fs::path& path, const std::set<std::string>& reserved) {
    if (reserved.count(path_key(path))) return true;
    // Follows links: a dangling link counts as free, and so does any error.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::variant<ReservedPath, Skipped> reserve_output_path(JobContext& context, const fs::path& source,
                                                     const fs::path& candidate) {
    // std::mutex stays usable when a holder unwinds with an exception.
    std::lock_guard lock(context.reserve_lock);
    auto& reserved = context.reservedKeys;
    const ConflictPolicy policy = context.settings.destination.conflict;

    auto take = [&](const fs::path& p, bool replaces) -> std::variant<ReservedPath, Skipped> {
        reserved.insert(path_key(p));
        return ReservedPath{p, replaces};
    };
    auto rename_search = [&]() -> std::variant<ReservedPath, Skipped> {
        std::string name = to_valid_utf8(candidate.filename().string());
        std::string stem = name;
        std::optional<std::string> ext;
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0) {
            stem = name.substr(0, dot);
            ext = name.substr(dot + 1);
        }
        for (std::uint64_t n = 2;; ++n) {
            std::string next = stem + "_" + std::to_string(n);
            if (ext) next += "." + *ext;
            fs::path p = candidate;
            p.replace_filename(next);
            if (!output_path_taken(p, reserved)) return take(p, false);
        }
    };
    auto ask = [&]() -> std::variant<ReservedPath, Skipped> {
        if ((*context.ask)(candidate)) return take(candidate, true);
        return Skipped{kSkipDeclined};
    };

    if (!output_path_taken(candidate, reserved)) return take(candidate, false);

    const std::string key = path_key(candidate);
    const bool own = key == path_key(source);
    const bool can_ask = context.ask.has_value() && *context.ask;

    if (reserved.count(key)) {
        if (policy == ConflictPolicy::Skip) return Skipped{kSkipTaken};
        return rename_search();
    }
    if (context.sourceKeys.count(key)) {
        if (policy == ConflictPolicy::Skip) return Skipped{kSkipTaken};
        if (!context.allowOverwriteSource) return rename_search();
        switch (policy) {
        case ConflictPolicy::Overwrite:
            return own ? take(candidate, true) : rename_search();
        case ConflictPolicy::Ask:
            return own && can_ask ? ask() : rename_search();
        default:
            return rename_search();
        }
    }
    switch (policy) {
    case ConflictPolicy::Rename:
        return rename_search();
    case ConflictPolicy::Overwrite:
        return take(candidate, true);
    case ConflictPolicy::Skip:
        return Skipped{kSkipTaken};
    case ConflictPolicy::Ask:
        return can_ask ? ask() : rename_search();
    }
    return rename_search();
}

}  // namespace pixmill
