#include "pipeline/convert/convert_file.h"

#include "base/source_file.h"
#include "encode/encode.h"
#include "formats/formats.h"
#include "metadata/metadata.h"
#include "pipeline/convert/destination.h"
#include "pipeline/decode/decode.h"
#include "pipeline/geometry/geometry.h"
#include "pipeline/geometry/naming.h"
#include "pipeline/write/write.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingToDo = "変換の必要がありません（形式も寸法も変わりません）";
constexpr std::uint64_t kMaxOutputPixels = 400'000'000;

// The first bytes of the file, for recognition.
ConvertResult<Bytes> read_head(const fs::path& path) {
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
// pixels this keeps the encoded outputs within 0.1 dB (PSNR) of the full-size decoding's.
constexpr double kShrinkHeadroom = 1.1;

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
// what they keep is freed when the job ends.
struct WorkerBuffers {
    ResampleScratch scratch;
    PixelPool pixels;
};

WorkerBuffers& worker_buffers() {
    thread_local WorkerBuffers buffers;
    return buffers;
}

}  // namespace

ConvertOutcome convert_file(JobContext& context, const JobItem& item, std::uint64_t seq) {
    const ConvertSettings& settings = context.settings;
    const fs::path& path = item.path;

    auto head = read_head(path);
    if (!head) return Failed{std::move(head).error()};

    auto kind = recognise_file_kind(*head);
    if (!kind) return Failed{ConvertError::unsupported("対応していない形式です")};

    const bool keep = settings.output.format == OutputFormat::Keep;
    const auto own = format_facts(*kind).own_target;
    if (keep && !own)
        return Skipped{std::string(display_name(*kind)) +
                       " での書き出しには対応していません（出力形式を指定してください）"};
    const TargetFormat target = keep ? *own : target_of(settings.output.format).value_or(TargetFormat::Jpeg);

    auto animated = is_animated(*kind, path, *head);
    if (!animated) return Failed{std::move(animated).error()};
    if (*animated) return Skipped{"アニメーション画像には対応していません"};

    ExifData exif = read_exif(path, *kind);

    const bool eligible = own == target && !settings.output.reencode &&
                          settings.metadata.mode == MetadataMode::Keep && settings.metadata.keepIcc;
    // The plan for the size in the header, when the header gives one: the early test uses it,
    // and so does a picture that is to shrink a lot when its decoder can reduce while decoding.
    std::optional<GeometryPlan> probed;
    const bool reducible = can_decode_reduced(*kind);
    if (eligible || reducible) {
        if (auto size = probe_dimensions(path, *kind)) {
            std::uint32_t w = size->width, h = size->height;
            if (exif.orientation >= 5 && exif.orientation <= 8) std::swap(w, h);
            probed = plan_geometry(w, h, settings);
            if (eligible && unchanged(*probed, w, h)) return Skipped{kNothingToDo};
        }
    }

    WorkerBuffers& buffers = worker_buffers();
    std::optional<PixelSize> at_least;
    if (reducible && probed) at_least = shrink_on_load_size(*probed);
    auto decoded = decode_image(path, *kind, exif.orientation, buffers.pixels.largest(), at_least);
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
    const std::string file_name = expand_name_template(settings.naming.template_, fields);

    auto folder = resolve_destination_dir(context, item);
    if (!folder) return Failed{std::move(folder).error()};
    if (!folder->empty()) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return Failed{ConvertError::io(ec)};
    }

    const fs::path candidate = join_output_path(*folder, file_name);
    auto reserved = reserve_output_path(context, path, candidate);
    if (!std::holds_alternative<ReservedPath>(reserved)) {
        buffers.pixels.give(std::move(image));
        if (auto* skip = std::get_if<Skipped>(&reserved)) return std::move(*skip);
        return std::get<Failed>(std::move(reserved));
    }
    const ReservedPath output = std::get<ReservedPath>(std::move(reserved));

    Image rendered = render_geometry(std::move(image), plan, settings, &buffers.scratch, scale, &buffers.pixels);

    CarriedMetadata carried;
    if (settings.metadata.keepIcc) carried.icc = keep_rgb_icc(std::move(icc));
    if (settings.metadata.mode != MetadataMode::StripAll) carried.exif = edit_exif(std::move(exif.block), settings.metadata.mode);
    std::vector<std::string> warnings = metadata_carry_warnings(carried, target);

    auto encoded = encode_image(rendered.view(), target, settings.output, carried);
    buffers.pixels.give(std::move(rendered));
    if (!encoded) return Failed{std::move(encoded).error()};
    Bytes bytes = embed_metadata(std::move(*encoded), target, carried);

    std::uint64_t input_bytes = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) input_bytes = static_cast<std::uint64_t>(st.st_size);

    auto written = write_atomically(output.path, bytes,
                                    output.replaces ? WriteMode::ReplaceExisting : WriteMode::CreateNew,
                                    [&] { return reserve_next_free_path(context, candidate); });
    if (!written) return Failed{std::move(written).error()};

    return Converted{std::move(*written), std::move(warnings), input_bytes, bytes.size()};
}

}  // namespace pixmill
