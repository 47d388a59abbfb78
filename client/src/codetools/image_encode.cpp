// PNG and JPEG in memory, with libpng and libjpeg.
#include <png.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "codetools/screen_capture.hpp"

namespace qyx::client::codetools {

namespace {

// The write callback that encode_png registers. libpng hands back the io pointer given to
// png_set_write_fn, here the output string, and calls this for each piece of the file.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// `mgr` must stay the first member: libjpeg only knows the jpeg_error_mgr, and jpeg_fail casts
// that pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, so this jumps back to encode_jpeg. The message is
// formatted first because encode_jpeg reads `text` after the jump.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbaImage& img) {
  if (img.width <= 0 || img.height <= 0) return std::unexpected("empty image");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::unexpected("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::unexpected("libpng failed");
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is zlib's fastest, at the cost of a larger file.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Rows are packed at 4 bytes a pixel: with width 100, row 2 starts at byte 800. The cast makes
  // the product a size_t, so a large image does not overflow int.
  for (int row = 0; row < img.height; ++row)
    png_write_row(png, const_cast<png_bytep>(img.pixels.data() + static_cast<std::size_t>(row) * img.width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& img) {
  if (img.width <= 0 || img.height <= 0) return std::unexpected("empty image");
  if (img.width > 65535 || img.height > 65535) return std::unexpected("image too large for JPEG");
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Room for one row, allocated before setjmp so that a longjmp does not skip the vector's
  // construction or destruction.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::unexpected(std::string(err.text));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set before; they also overwrite quality and
  // sampling, so those are set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Equal factors keep colour at full resolution instead of libjpeg's default halved chroma.
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto* src = img.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * img.width * 4;
    // Alpha is dropped, not blended: for x = 2, source bytes 8 to 10 go to 6 to 8.
    for (int x = 0; x < img.width; ++x) {
      rgb[x * 3] = src[x * 4];
      rgb[x * 3 + 1] = src[x * 4 + 1];
      rgb[x * 3 + 2] = src[x * 4 + 2];
    }
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The buffer and its size are final only after jpeg_finish_compress. The buffer belongs to the
  // caller, so it is copied and then freed apart from cinfo.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace qyx::client::codetools
