// Build step: turns the 32x32 icon into raw RGBA bytes in a C++ source file.
//   icon_rgba ICON.png OUT.cpp SYMBOL

#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon_rgba ICON.png OUT.cpp SYMBOL\n");
        return 2;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        std::fprintf(stderr, "icon_rgba: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    if (image.width != 32 || image.height != 32) {
        std::fprintf(stderr, "icon_rgba: %s is %ux%u, not 32x32\n", argv[1], image.width, image.height);
        png_image_free(&image);
        return 1;
    }
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "icon_rgba: %s: %s\n", argv[1], image.message);
        return 1;
    }
    std::string out = "// Generated from " + std::string(argv[1]) + "; do not edit.\n";
    out += "extern const unsigned char " + std::string(argv[3]) + "[4096];\n";
    out += "const unsigned char " + std::string(argv[3]) + "[4096] = {";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % 16 == 0) out += "\n ";
        out += " " + std::to_string(pixels[i]) + ",";
    }
    out += "\n};\n";
    std::ofstream(argv[2], std::ios::binary) << out;
    return 0;
}
