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

}  // namespace

ConvertOutcome convert_file(JobContext& context, const JobItem& item, std::uint64_t seq) {
    const ConvertSettings& settings = context.settings;
    // Every read of the source walks down from the folder it was found in.
    const SourcePath source{item.path, item.root};
    const fs::path& path = item.path;
    {
        // Files that end before they reserve must not keep others waiting for this worker's buffers.
        WorkerBuffers& buffers = worker_buffers();
        if (buffers.budget && buffers.budget->has_waiters()) buffers.let_go();
    }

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

    ExifData exif = read_exif(source, *kind);

    const bool eligible = own == target && !settings.output.reencode &&
                          settings.metadata.mode == MetadataMode::Keep && settings.metadata.keepIcc;
    // The plan for the size in the header, when the header gives one: the early test uses it,
    // and so does a picture that is to shrink a lot when its decoder can reduce while decoding.
    std::optional<PixelSize> stored = probe_dimensions(source, *kind);
    std::optional<GeometryPlan> probed;
    const bool reducible = can_decode_reduced(*kind);
    if (stored) {
        std::uint32_t w = stored->width, h = stored->height;
        if (exif.orientation >= 5 && exif.orientation <= 8) std::swap(w, h);
        probed = plan_geometry(w, h, settings);
        if (eligible && unchanged(*probed, w, h)) return Skipped{kNothingToDo};
    }

    WorkerBuffers& buffers = worker_buffers();
    std::optional<PixelSize> at_least;
    if (reducible && probed) at_least = shrink_on_load_size(*probed);

    // Reserve the file's memory before decoding, from the plan of the header's size. A header
    // that gives none stands for the largest picture decoding allows.
    std::uint64_t planned = kDecodeAllocationLimit;
    if (stored) {
        const bool turned = exif.orientation >= 5 && exif.orientation <= 8;
        PixelSize decoded{probed->sourceWidth, probed->sourceHeight};
        std::uint64_t pixels = std::uint64_t(stored->width) * stored->height;
        if (at_least) {
            PixelSize want = *at_least;
            if (turned) std::swap(want.width, want.height);
            const PixelSize reduced = reduced_decode_size(*kind, *stored, want);
            pixels = std::uint64_t(reduced.width) * reduced.height;
            decoded = turned ? PixelSize{reduced.height, reduced.width} : reduced;
        }
        // A quarter turn copies the picture; some decoders hold far more than a row meanwhile.
        planned = planned_memory(pixels * 4 * (turned ? 2 : 1) + decoding_memory(source, *kind), decoded,
                                 *probed, target, settings.output);
    } else if (!decoder_format_for(*kind)) {
        if (auto os = probe_with_os(source)) {
            // The system decoder's picture, its colour planes and the turned copy.
            planned = planned_memory(os->decodedPixels * 4 * 3, PixelSize{os->width, os->height},
                                     plan_geometry(os->width, os->height, settings), target, settings.output);
        }
    }
    FileReservation reservation(buffers);
    if (!reservation.reserve(context, planned)) return Cancelled{};

    auto decoded = decode_image(source, *kind, exif.orientation, buffers.pixels.largest(), at_least);
    if (!decoded) return Failed{std::move(decoded).error()};
    Image image = std::move(decoded->image);
    std::optional<Bytes> icc = std::move(decoded->icc);
    const double scale = decoded->scale;

    // A reduced decoding stands for the full picture of the header's size.
    const GeometryPlan plan = scale < 1.0 ? *probed : plan_geometry(image.width(), image.height(), settings);
    const std::uint32_t w = plan.sourceWidth, h = plan.sourceHeight;
    if (eligible && unchanged(plan, w, h)) {
        buffers.pixels.give(std::move(image));
        return Skipped{kNothingToDo};
    }
    reservation.grow_to(
        planned_memory(0, PixelSize{image.width(), image.height()}, plan, target, settings.output), planned);

    const std::uint32_t out_w = output_width(plan), out_h = output_height(plan);
    if (std::uint64_t(out_w) * out_h > kMaxOutputPixels)
        return Failed{ConvertError::other("書き出す画像が大きすぎます（" + std::to_string(out_w) + "×" +
                                          std::to_string(out_h) + "px）")};

    NameFields fields;
    fields.name = source_stem(path);
    fields.width = out_w;
    fields.height = out_h;
    fields.date = context.date;
    fields.time = context.time;
    fields.seq = seq;
    fields.ext = output_extension(keep ? source_extension(path) : std::nullopt, target);
    auto file_name = expand_name_template(settings.naming.template_, fields);

    auto folder = resolve_destination_dir(context, item);
    if (!folder) return Failed{std::move(folder).error()};
    if (!folder->empty()) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return Failed{ConvertError::io(ec)};
    }

    // A name or path the system would refuse fails before the picture is encoded.
    if (!file_name) return Failed{std::move(file_name).error()};
    const fs::path candidate = join_output_path(*folder, *file_name);
    if (candidate.native().size() >= PATH_MAX) return Failed{ConvertError::io(ENAMETOOLONG)};
    auto reserved = reserve_output_path(context, path, candidate);
    if (!std::holds_alternative<ReservedPath>(reserved)) {
        buffers.pixels.give(std::move(image));
        if (auto* skip = std::get_if<Skipped>(&reserved)) return std::move(*skip);
        return std::get<Failed>(std::move(reserved));
    }
    const ReservedPath output = std::get<ReservedPath>(std::move(reserved));

    Image rendered =
        render_geometry(std::move(image), plan, settings, &*buffers.scratch, scale, &buffers.pixels);

    CarriedMetadata carried;
    if (settings.metadata.keepIcc) carried.icc = keep_rgb_icc(std::move(icc));
    std::vector<std::string> warnings;
    if (settings.metadata.mode != MetadataMode::StripAll)
        carried.exif = edit_exif(std::move(exif.block), settings.metadata.mode, warnings);
    for (std::string& warning : metadata_carry_warnings(carried, target))
        warnings.push_back(std::move(warning));

    auto encoded = encode_image(rendered.view(), target, settings.output, carried, context.encoderThreads);
    buffers.pixels.give(std::move(rendered));
    if (!encoded) return Failed{std::move(encoded).error()};
    Bytes bytes = embed_metadata(std::move(*encoded), target, carried);

    std::uint64_t input_bytes = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) input_bytes = static_cast<std::uint64_t>(st.st_size);

    // After the choice to quit nothing more is written.
    OutputGate::Pass pass;
    if (context.outputs && !(pass = context.outputs->enter())) return Cancelled{};
    // A file that another program put at a free path meanwhile gets the policy's decision anew.
    std::optional<Skipped> skipped;
    auto written = write_atomically(output.path, bytes,
                                    output.replaces ? WriteMode::ReplaceExisting : WriteMode::CreateNew,
                                    [&](const fs::path& taken) -> std::optional<Retarget> {
                                        auto again = reserve_again(context, path, candidate, taken);
                                        if (auto* to = std::get_if<ReservedPath>(&again))
                                            return Retarget{std::move(to->path), to->replaces};
                                        if (auto* skip = std::get_if<Skipped>(&again))
                                            skipped = std::move(*skip);
                                        return std::nullopt;
                                    });
    if (skipped) return std::move(*skipped);
    if (!written) return Failed{std::move(written).error()};

    return Converted{std::move(*written), std::move(warnings), input_bytes, bytes.size()};
}

}  // namespace pixmill
