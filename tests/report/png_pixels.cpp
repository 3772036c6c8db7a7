// SPDX-License-Identifier: Apache-2.0
#include "report/png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace report_test {

namespace {

// Decodes a PNG held in memory into one 0xRRGGBB value per pixel, top row first. decode_png()
// walks the chunks, reading their big-endian numbers with be32(), joins the IDAT data, inflates it
// and undoes the row filters, with paeth() as the predictor for filter 4. Only 8-bit RGB and RGBA
// without interlacing are accepted; alpha is dropped and chunk checksums are stepped over unread.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, as PNG requires. For a =
// 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// On failure `error` is set, and `out` may already hold the size or some of the pixels.
bool decode_png(const std::string& file, Pixels& out, std::string& error) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 8 || std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0) {
        error = "no PNG signature";
        return false;
    }
    std::string idat;
    int channels = 0;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const uint32_t len = be32(p + at);
        if (at + 12 + len > file.size()) break;
        const std::string type(file, at + 4, 4);
        const unsigned char* data = p + at + 8;
        if (type == "IHDR") {
            out.width = int(be32(data));
            out.height = int(be32(data + 4));
            const int depth = data[8], colour = data[9], interlace = data[12];
            if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
                error = "PNG form not handled (depth " + std::to_string(depth) + ", colour " +
                        std::to_string(colour) + ", interlace " + std::to_string(interlace) + ")";
                return false;
            }
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so it is inflated only once
            // joined.
            idat.append(reinterpret_cast<const char*>(data), len);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + len;
    }
    if (channels == 0 || out.width <= 0 || out.height <= 0 || out.width > 20000 ||
        out.height > 20000) {
        error = "no usable IHDR";
        return false;
    }
    const std::size_t stride = std::size_t(out.width) * channels;
    // Each row has one filter byte ahead of its pixels: 2 RGB pixels take 7 bytes.
    std::vector<unsigned char> raw((stride + 1) * std::size_t(out.height));
    uLongf size = raw.size();
    // `size` goes in as the capacity and comes back as the bytes written, so a stream that is too
    // short shows only in the second check.
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        size != raw.size()) {
        error = "IDAT does not inflate to the image size";
        return false;
    }
    // PNG takes the row above the first as zeros.
    std::vector<unsigned char> prev(stride, 0), row(stride);
    out.rgb.clear();
    out.rgb.reserve(std::size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        const unsigned char* line = raw.data() + std::size_t(y) * (stride + 1);
        const int filter = line[0];
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = line[1 + i];
            // The left neighbour is the same channel one pixel back, already unfiltered, so bytes
            // must be handled left to right.
            const int a = i >= std::size_t(channels) ? row[i - channels] : 0;
            const int b = prev[i];
            const int c = i >= std::size_t(channels) ? prev[i - channels] : 0;
            int v;
            switch (filter) {
                case 0:
                    v = x;
                    break;
                case 1:
                    v = x + a;
                    break;
                case 2:
                    v = x + b;
                    break;
                case 3:
                    v = x + (a + b) / 2;
                    break;
                case 4:
                    v = x + paeth(a, b, c);
                    break;
                default:
                    error = "bad filter type";
                    return false;
            }
            // Filter sums wrap modulo 256: 200 + 100 is stored as 44.
            row[i] = static_cast<unsigned char>(v);
        }
        for (int x = 0; x < out.width; ++x) {
            const unsigned char* px = row.data() + std::size_t(x) * channels;
            out.rgb.push_back(uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
        }
        prev.swap(row);
    }
    return true;
}

}  // namespace report_test
