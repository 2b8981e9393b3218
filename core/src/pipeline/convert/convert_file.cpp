#include "core/src/pipeline/convert/convert_file.h"

#include "core/src/base/memory_budget.h"
#include "core/src/base/source_file.h"
#include "core/src/encode/encode.h"
#include "core/src/formats/formats.h"
#include "core/src/metadata/metadata.h"
#include "core/src/os_decoder/os_decoder.h"
#include "core/src/pipeline/convert/destination.h"
#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/geometry/geometry.h"
#include "core/src/pipeline/geometry/naming.h"
#include "core/src/pipeline/write/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingToDo = "変換の必要がありません（形式も寸法も変わりません）";
constexpr std::uint64_t kMaxOutputPixels = 400'000'000;

// The first bytes of the file, for recognition.
ConvertResult<Bytes> read_head(const SourcePath& path) {
    int error = 0;
    const int fd = open_source_file(path, &error);
    if (fd < 0) return unexpected(ConvertError::io(error));
    Bytes head(kRecogniseBytes);
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return unexpected(ConvertError::io(e));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
}

// How much larger than the target a reduced decoding stays, so that the resampler, not the
// decoder's reduced inverse DCT, makes the final pixels. On photographs reduced to 1200 and 1920
// pixels the encoded outputs then have the full-size decoding's PSNR (within 0.01 dB); at 1.1
// the 1920-pixel ones lost 0.08 dB.
constexpr double kShrinkHeadroom = 1.25;

// The least upright size to decode at when the plan shrinks the picture to at most half on
// both axes; none (decode at full size) otherwise.
std::optional<PixelSize> shrink_on_load_size(const GeometryPlan& plan) {
    const std::uint64_t tw = plan.targetWidth, th = plan.targetHeight;
    if (tw * 2 > plan.sourceWidth || th * 2 > plan.sourceHeight) return std::nullopt;
    auto least = [](std::uint64_t target, std::uint32_t full) {
        return std::uint32_t(std::min<double>(full, std::ceil(double(target) * kShrinkHeadroom)));
    };
    return PixelSize{least(tw, plan.sourceWidth), least(th, plan.sourceHeight)};
}

bool unchanged(const GeometryPlan& plan, std::uint32_t w, std::uint32_t h) {
    return plan.targetWidth == w && plan.targetHeight == h && !plan.canvas;
}

// Buffers kept by each worker thread across its files: fresh pages cost more
// than decoding on the machines we run on. Workers are threads of one job, so
// what they keep is freed when the job ends. Under a memory budget, what they
// keep stays reserved in it.
struct WorkerBuffers {
    std::optional<ResampleScratch> scratch{std::in_place};
    PixelPool pixels;
    std::shared_ptr<MemoryBudget> budget;
    std::uint64_t held = 0;  // in |budget|: the kept buffers, and the current file's plan

    ~WorkerBuffers() { let_go(); }
    std::uint64_t kept() const { return pixels.bytes() + scratch->bytes(); }
    void let_go() {
        pixels.clear();
        scratch.emplace();
        if (budget) budget->release(held);
        held = 0;
    }
};

WorkerBuffers& worker_buffers() {
    thread_local WorkerBuffers buffers;
    return buffers;
}

// The most pixel memory one file holds at a time: while decoding, |decoding| (the decoder's
// picture and its copies); after it, the decoded picture of |decoded| pixels, the picture the
// resize or canvas step makes, the resampler's rows and the encoder's memory.
std::uint64_t planned_memory(std::uint64_t decoding, PixelSize decoded, const GeometryPlan& plan,
                             TargetFormat target, const OutputSettings& output) {
    std::uint64_t out = std::uint64_t(output_width(plan)) * output_height(plan);
    // Such a file fails after decoding, before its output picture is made.
    if (out > kMaxOutputPixels) out = 0;
    const bool resize =
        plan.canvas || plan.targetWidth != decoded.width || plan.targetHeight != decoded.height;
    // A ring of at most 32 MiB of premultiplied rows, and a few rows of floats.
    const std::uint64_t rows =
        resize ? (32ull << 20) + 64 * (std::uint64_t(decoded.width) + output_width(plan)) : 0;
    const std::uint64_t after = std::uint64_t(decoded.width) * decoded.height * 4 + (resize ? out * 4 : 0) +
                                rows + out * encoder_bytes_per_pixel(target, output);
    return std::max(decoding, after);
}

// Holds a file's reservation for the rest of its conversion; on every way out, gives back what
// the worker no longer keeps.
class FileReservation {
public:
    explicit FileReservation(WorkerBuffers& buffers) : m_buffers(buffers) {}
    FileReservation(const FileReservation&) = delete;
    FileReservation& operator=(const FileReservation&) = delete;
    ~FileReservation() {
        WorkerBuffers& b = m_buffers;
        if (!b.budget) return;
        // Others wait for memory: what this worker keeps for its next file is theirs first.
        if (b.budget->has_waiters()) {
            b.let_go();
            return;
        }
        if (b.kept() > b.held) {
            b.pixels.clear();
            b.scratch.emplace();
        }
        const std::uint64_t kept = b.kept();
        if (kept < b.held) {
            b.budget->release(b.held - kept);
            b.held = kept;
        }
    }

    // Waits until |bytes| more are reserved; false when the job was cancelled meanwhile.
    bool reserve(JobContext& context, std::uint64_t bytes) {
        WorkerBuffers& b = m_buffers;
        if (b.budget != context.budget) {
            // Kept under another budget, or under none: not counted in this one.
            b.let_go();
            b.budget = context.budget;
        }
        if (!b.budget) return true;
        if (b.budget->try_reserve(bytes)) {
            b.held += bytes;
            return true;
        }
        b.let_go();
        if (!b.budget->reserve(bytes, context.cancel)) return false;
        b.held = bytes;
        return true;
    }

    // The decoded picture needs more than its plan said: taken without waiting, since waiting
    // while holding memory could wait for ever.
    void grow_to(std::uint64_t bytes, std::uint64_t reserved) {
        WorkerBuffers& b = m_buffers;
        if (!b.budget || bytes <= reserved) return;
        b.budget->reserve_now(bytes - reserved);
        b.held += bytes - reserved;
    }

private:
    WorkerBuffers& m_buffers;
};

// What the file is and what it is to become, read before any memory is reserved.
struct FilePlan {
    FileKind kind{};
    TargetFormat target{};
    bool keep = false;      // the output keeps the source's format
    bool eligible = false;  // an unchanged picture would be written as it is: skipped instead
    ExifData exif;
    std::optional<PixelSize> stored;     // the size in the header, when it gives one
    std::optional<GeometryPlan> probed;  // the plan for that size
    std::optional<PixelSize> at_least;   // the least size to decode at, when reducing
};

// The file's kind, target and header plan; an outcome when the file ends here.
std::optional<ConvertOutcome> plan_file(const ConvertSettings& settings, const SourcePath& source,
                                        FilePlan* out) {
    auto head = read_head(source);
    if (!head) return Failed{std::move(head).error()};

    auto kind = recognise_file_kind(*head);
    if (!kind) return Failed{ConvertError::unsupported("対応していない形式です")};

    const bool keep = settings.output.format == OutputFormat::Keep;
    const auto own = format_facts(*kind).own_target;
    if (keep && !own)
        return Skipped{std::string(display_name(*kind)) +
                       " での書き出しには対応していません（出力形式を指定してください）"};
    const TargetFormat target = keep ? *own : target_of(settings.output.format).value_or(TargetFormat::Jpeg);

    auto animated = is_animated(*kind, source, *head);
    if (!animated) return Failed{std::move(animated).error()};
    if (*animated) return Skipped{"アニメーション画像には対応していません"};

    FilePlan& plan = *out;
    plan.kind = *kind;
    plan.target = target;
    plan.keep = keep;
    plan.exif = read_exif(source, *kind);
    plan.eligible = own == target && !settings.output.reencode &&
                    settings.metadata.mode == MetadataMode::Keep && settings.metadata.keepIcc;
    // The plan for the size in the header, when the header gives one: the early test uses it,
    // and so does a picture that is to shrink a lot when its decoder can reduce while decoding.
    plan.stored = probe_dimensions(source, *kind);
    if (plan.stored) {
        std::uint32_t w = plan.stored->width, h = plan.stored->height;
        if (plan.exif.orientation >= 5 && plan.exif.orientation <= 8) std::swap(w, h);
        plan.probed = plan_geometry(w, h, settings);
        if (plan.eligible && unchanged(*plan.probed, w, h)) return Skipped{kNothingToDo};
    }
    if (can_decode_reduced(*kind) && plan.probed) plan.at_least = shrink_on_load_size(*plan.probed);
    return std::nullopt;
}

// The file's memory, reserved before decoding from the plan of the header's size. A header that
// gives none stands for the largest picture decoding allows.
std::uint64_t memory_to_reserve(const FilePlan& plan, const SourcePath& source,
                                const ConvertSettings& settings) {
    if (plan.stored) {
        const bool turned = plan.exif.orientation >= 5 && plan.exif.orientation <= 8;
        PixelSize decoded{plan.probed->sourceWidth, plan.probed->sourceHeight};
        std::uint64_t pixels = std::uint64_t(plan.stored->width) * plan.stored->height;
        if (plan.at_least) {
            PixelSize want = *plan.at_least;
            if (turned) std::swap(want.width, want.height);
            const PixelSize reduced = reduced_decode_size(plan.kind, *plan.stored, want);
            pixels = std::uint64_t(reduced.width) * reduced.height;
            decoded = turned ? PixelSize{reduced.height, reduced.width} : reduced;
        }
        // A quarter turn copies the picture; some decoders hold far more than a row meanwhile.
        return planned_memory(pixels * 4 * (turned ? 2 : 1) + decoding_memory(source, plan.kind), decoded,
                              *plan.probed, plan.target, settings.output);
    }
    if (!decoder_format_for(plan.kind)) {
        if (auto os = probe_with_os(source)) {
            // The system decoder's picture, its colour planes and the turned copy.
            return planned_memory(os->decodedPixels * 4 * 3, PixelSize{os->width, os->height},
                                  plan_geometry(os->width, os->height, settings), plan.target,
                                  settings.output);
        }
    }
    return kDecodeAllocationLimit;
}

// The decoded picture and the geometry it gets.
struct Decoded {
    Image image;
    std::optional<Bytes> icc;
    double scale = 1.0;
    GeometryPlan geometry;
};

// Decodes the file and plans its geometry, growing the reservation to what the picture needs;
// an outcome when the file ends here.
std::optional<ConvertOutcome> decode_file(const SourcePath& source, const FilePlan& plan,
                                          const ConvertSettings& settings, WorkerBuffers& buffers,
                                          FileReservation& reservation, std::uint64_t reserved,
                                          Decoded* out) {
    auto decoded =
        decode_image(source, plan.kind, plan.exif.orientation, buffers.pixels.largest(), plan.at_least);
    if (!decoded) return Failed{std::move(decoded).error()};
    out->image = std::move(decoded->image);
    out->icc = std::move(decoded->icc);
    out->scale = decoded->scale;

    // A reduced decoding stands for the full picture of the header's size.
    out->geometry =
        out->scale < 1.0 ? *plan.probed : plan_geometry(out->image.width(), out->image.height(), settings);
    const GeometryPlan& geometry = out->geometry;
    if (plan.eligible && unchanged(geometry, geometry.sourceWidth, geometry.sourceHeight)) {
        buffers.pixels.give(std::move(out->image));
        return Skipped{kNothingToDo};
    }
    reservation.grow_to(planned_memory(0, PixelSize{out->image.width(), out->image.height()}, geometry,
                                       plan.target, settings.output),
                        reserved);

    const std::uint32_t out_w = output_width(geometry), out_h = output_height(geometry);
    if (std::uint64_t(out_w) * out_h > kMaxOutputPixels)
        return Failed{ConvertError::other("書き出す画像が大きすぎます（" + std::to_string(out_w) + "×" +
                                          std::to_string(out_h) + "px）")};
    return std::nullopt;
}

// The output's name from the template, its folder made, and its path reserved.
std::variant<ReservedPath, Skipped, Failed> reserve_output(JobContext& context, const JobItem& item,
                                                           std::uint64_t seq, const FilePlan& plan,
                                                           const GeometryPlan& geometry,
                                                           fs::path* candidate) {
    const fs::path& path = item.path;
    NameFields fields;
    fields.name = source_stem(path);
    fields.width = output_width(geometry);
    fields.height = output_height(geometry);
    fields.date = context.date;
    fields.time = context.time;
    fields.seq = seq;
    fields.ext = output_extension(plan.keep ? source_extension(path) : std::nullopt, plan.target);
    auto file_name = expand_name_template(context.settings.naming.template_, fields);

    auto folder = resolve_destination_dir(context, item);
    if (!folder) return Failed{std::move(folder).error()};
    if (!folder->empty()) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return Failed{ConvertError::io(ec)};
    }

    // A name or path the system would refuse fails before the picture is encoded.
    if (!file_name) return Failed{std::move(file_name).error()};
    *candidate = join_output_path(*folder, *file_name);
    if (candidate->native().size() >= PATH_MAX) return Failed{ConvertError::io(ENAMETOOLONG)};
    return reserve_output_path(context, path, *candidate);
}

// The encoded output with the metadata that reaches it, and the warnings about what does not.
ConvertResult<Bytes> encode_file(JobContext& context, const Image& rendered, FilePlan& plan,
                                 std::optional<Bytes> icc, std::vector<std::string>* warnings) {
    const ConvertSettings& settings = context.settings;
    CarriedMetadata carried;
    if (settings.metadata.keepIcc) carried.icc = keep_rgb_icc(std::move(icc));
    if (settings.metadata.mode != MetadataMode::StripAll)
        carried.exif = edit_exif(std::move(plan.exif.block), settings.metadata.mode, *warnings);
    for (std::string& warning : metadata_carry_warnings(carried, plan.target))
        warnings->push_back(std::move(warning));

    auto encoded =
        encode_image(rendered.view(), plan.target, settings.output, carried, context.encoderThreads);
    if (!encoded) return unexpected(std::move(encoded).error());
    return embed_metadata(std::move(*encoded), plan.target, carried);
}

// Writes |bytes| to the reserved path; a file that another program put at a free path meanwhile
// gets the policy's decision anew.
ConvertOutcome write_file(JobContext& context, const fs::path& source, const fs::path& candidate,
                          const ReservedPath& output, const Bytes& bytes, std::vector<std::string> warnings) {
    std::uint64_t input_bytes = 0;
    struct stat st;
    if (::stat(source.c_str(), &st) == 0) input_bytes = static_cast<std::uint64_t>(st.st_size);

    // After the choice to quit nothing more is written.
    OutputGate::Pass pass;
    if (context.outputs && !(pass = context.outputs->enter())) return Cancelled{};
    std::optional<Skipped> skipped;
    auto written = write_atomically(output.path, bytes,
                                    output.replaces ? WriteMode::ReplaceExisting : WriteMode::CreateNew,
                                    retarget_on_collision(context, source, candidate, &skipped));
    if (skipped) return std::move(*skipped);
    if (!written) return Failed{std::move(written).error()};
    return Converted{std::move(*written), std::move(warnings), input_bytes, bytes.size()};
}

}  // namespace

ConvertOutcome convert_file(JobContext& context, const JobItem& item, std::uint64_t seq) {
    const ConvertSettings& settings = context.settings;
    // Every read of the source walks down from the folder it was found in.
    const SourcePath source{item.path, item.root};
    WorkerBuffers& buffers = worker_buffers();
    // Files that end before they reserve must not keep others waiting for this worker's buffers.
    if (buffers.budget && buffers.budget->has_waiters()) buffers.let_go();

    FilePlan plan;
    if (auto ended = plan_file(settings, source, &plan)) return std::move(*ended);

    const std::uint64_t reserved = memory_to_reserve(plan, source, settings);
    FileReservation reservation(buffers);
    if (!reservation.reserve(context, reserved)) return Cancelled{};

    Decoded decoded;
    if (auto ended = decode_file(source, plan, settings, buffers, reservation, reserved, &decoded))
        return std::move(*ended);

    fs::path candidate;
    auto output = reserve_output(context, item, seq, plan, decoded.geometry, &candidate);
    if (!std::holds_alternative<ReservedPath>(output)) {
        buffers.pixels.give(std::move(decoded.image));
        if (auto* skip = std::get_if<Skipped>(&output)) return std::move(*skip);
        return std::get<Failed>(std::move(output));
    }

    Image rendered = render_geometry(std::move(decoded.image), decoded.geometry, settings, &*buffers.scratch,
                                     decoded.scale, &buffers.pixels);

    std::vector<std::string> warnings;
    auto bytes = encode_file(context, rendered, plan, std::move(decoded.icc), &warnings);
    buffers.pixels.give(std::move(rendered));
    if (!bytes) return Failed{std::move(bytes).error()};

    return write_file(context, item.path, candidate, std::get<ReservedPath>(output), *bytes,
                      std::move(warnings));
}

}  // namespace pixmill
