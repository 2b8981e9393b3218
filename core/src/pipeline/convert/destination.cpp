#include "core/src/pipeline/convert/destination.h"

#include "core/src/base/source_file.h"
#include "core/src/base/text.h"
#include "core/src/pipeline/write/write.h"

#include <algorithm>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSkipTaken = "同じ名前のファイルがあるため、スキップしました";
constexpr const char* kSkipDeclined = "同じ名前のファイルを上書きしなかったため、スキップしました";

using Reservation = std::variant<ReservedPath, Skipped, Failed>;

// Absolute and without "." or ".." components; a trailing separator dropped.
fs::path normal_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::absolute(path, ec);
    if (ec) result = path;
    result = result.lexically_normal();
    if (result.filename().empty() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// What one candidate is, looked at once.
struct Look {
    std::string key;
    std::optional<EntryId> entry;  // when its folder exists
    std::optional<FileId> file;    // when something is there, links followed
};

Look look_at(const fs::path& path, const std::optional<FileId>& folder) {
    Look look{path_key(path), std::nullopt, file_id(path)};
    if (folder) look.entry = EntryId{*folder, path_key(path.filename())};
    return look;
}

bool is_reserved(const JobContext& context, const Look& look) {
    return context.reservedKeys.count(look.key) || (look.entry && context.reservedEntries.count(*look.entry));
}

ReservedPath take(JobContext& context, const fs::path& path, const Look& look, bool replaces) {
    context.reservedKeys.insert(look.key);
    if (look.entry) context.reservedEntries.insert(*look.entry);
    return ReservedPath{path, replaces};
}

ReservedPath rename_search(JobContext& context, const fs::path& candidate,
                           const std::optional<FileId>& folder) {
    std::string name = to_valid_utf8(candidate.filename().string());
    std::string stem = name;
    std::optional<std::string> ext;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    // A search goes on where the last one for this name stopped: the numbers
    // before it were reserved, which lasts, or taken on disk, where a file
    // removed meanwhile only costs a higher number. So many files of one name
    // cost in proportion to their number, not to its square.
    std::uint64_t& from = context.renameFrom[path_key(candidate)];
    // No upper limit: a free name always exists long before the counter
    // could wrap, since every number taken is a file in one folder.
    for (std::uint64_t n = std::max<std::uint64_t>(from, 2);; ++n) {
        std::string next = stem + "_" + std::to_string(n);
        if (ext) next += "." + *ext;
        fs::path path = sibling_path(candidate, next);
        Look look = look_at(path, folder);
        if (!is_reserved(context, look) && !look.file) {
            from = n + 1;
            return take(context, path, look, false);
        }
    }
}

// The policy for a |candidate| on disk that this job did not reserve before.
// Call with the job's lock held.
Reservation decide_existing(JobContext& context, const fs::path& source, const fs::path& candidate,
                            const std::optional<FileId>& folder, const Look& look) {
    const ConflictPolicy policy = context.settings.destination.conflict;
    // Own source: the same file on disk; by key only when nothing is there.
    const std::optional<FileId> source_id = file_id(source);
    const bool own = look.file ? source_id && *look.file == *source_id : look.key == path_key(source);
    const bool can_ask = context.ask.has_value() && *context.ask;
    auto ask = [&]() -> Reservation {
        if ((*context.ask)(candidate)) return take(context, candidate, look, true);
        return Skipped{kSkipDeclined};
    };

    const bool is_source =
        context.sourceKeys.count(look.key) || (look.file && context.sourceIds.count(*look.file));
    if (is_source) {
        if (policy == ConflictPolicy::Skip) return Skipped{kSkipTaken};
        if (!context.allowOverwriteSource) return rename_search(context, candidate, folder);
        switch (policy) {
            case ConflictPolicy::Overwrite:
                return own ? Reservation{take(context, candidate, look, true)}
                           : rename_search(context, candidate, folder);
            case ConflictPolicy::Ask:
                return own && can_ask ? ask() : rename_search(context, candidate, folder);
            default: return rename_search(context, candidate, folder);
        }
    }
    switch (policy) {
        case ConflictPolicy::Rename: return rename_search(context, candidate, folder);
        case ConflictPolicy::Overwrite: return take(context, candidate, look, true);
        case ConflictPolicy::Skip: return Skipped{kSkipTaken};
        case ConflictPolicy::Ask: return can_ask ? ask() : rename_search(context, candidate, folder);
    }
    return rename_search(context, candidate, folder);
}

}  // namespace

ConvertResult<fs::path> resolve_destination_dir(const JobContext& context, const JobItem& item) {
    const DestinationSettings& dest = context.settings.destination;
    if (contains_nul(item.path) || (item.root && contains_nul(*item.root)))
        return unexpected(ConvertError::io_text(kNulInPathText));
    fs::path source_folder = item.path.parent_path();
    if (dest.mode != DestinationMode::Folder) return source_folder;

    std::string_view trimmed = trim_white_space(dest.folder);
    if (trimmed.empty()) return unexpected(ConvertError::other("保存先のフォルダが指定されていません"));
    if (trimmed.find('\0') != std::string_view::npos)
        return unexpected(ConvertError::io_text(kNulInPathText));
    fs::path base{std::string(trimmed)};

    if (dest.keepStructure && item.root) {
        // The same tree for Photos, ./Photos, /abs/Photos and /abs/Photos/x/..
        const fs::path root = normal_absolute(*item.root);
        const fs::path root_parent = root.parent_path();
        if (!root_parent.empty() && root_parent != root) {  // "/" is its own parent
            const fs::path source = normal_absolute(item.path).parent_path();
            // Outside the dropped folder the relative path climbs with "..", or cannot be made at all.
            const fs::path rest = source.lexically_relative(root_parent);
            if (!rest.empty() && *rest.begin() != "..") return rest == "." ? base : base / rest;
        }
    }
    return base;
}

fs::path join_output_path(const fs::path& folder, const std::string& file_name) {
    if (folder.empty()) return fs::path(file_name);
    return folder / file_name;
}

bool output_path_taken(const fs::path& path, const JobContext& context) {
    // Follows links: a dangling link counts as free, and so does any error.
    const Look look = look_at(path, file_id(path.parent_path()));
    return is_reserved(context, look) || look.file.has_value();
}

Reservation reserve_output_path(JobContext& context, const fs::path& source, const fs::path& candidate) {
    if (contains_nul(candidate)) return Failed{ConvertError::io_text(kNulInPathText)};

    // std::mutex stays usable when a holder unwinds with an exception.
    std::lock_guard lock(context.reserve_lock);

    // The folder by its identity, so that every spelling of it (links, "..",
    // "//", bind mounts, letter case) meets the same reservations.
    const std::optional<FileId> folder = file_id(candidate.parent_path());
    if (folder && context.tidiedFolders.insert(*folder).second)
        remove_stale_temporary_files(candidate.parent_path());

    const Look look = look_at(candidate, folder);
    const bool reserved = is_reserved(context, look);
    if (!reserved && !look.file) return take(context, candidate, look, false);
    if (reserved) {
        if (context.settings.destination.conflict == ConflictPolicy::Skip) return Skipped{kSkipTaken};
        return rename_search(context, candidate, folder);
    }
    return decide_existing(context, source, candidate, folder, look);
}

Reservation reserve_again(JobContext& context, const fs::path& source, const fs::path& candidate,
                          const fs::path& taken) {
    std::lock_guard lock(context.reserve_lock);
    const std::optional<FileId> folder = file_id(candidate.parent_path());
    // A numbered name is never asked about nor replaced: the search goes on.
    if (path_key(taken) != path_key(candidate)) return rename_search(context, candidate, folder);
    const Look look = look_at(candidate, folder);
    // Gone again: the path is free once more, as reserved.
    if (!look.file) return ReservedPath{candidate, false};
    return decide_existing(context, source, candidate, folder, look);
}

RetargetOutput retarget_on_collision(JobContext& context, const fs::path& source, const fs::path& candidate,
                                     std::optional<Skipped>* skipped) {
    return [&context, source, candidate, skipped](const fs::path& taken) -> std::optional<Retarget> {
        auto again = reserve_again(context, source, candidate, taken);
        if (auto* to = std::get_if<ReservedPath>(&again)) return Retarget{std::move(to->path), to->replaces};
        if (auto* skip = std::get_if<Skipped>(&again)) *skipped = std::move(*skip);
        return std::nullopt;
    };
}

}  // namespace pixmill
