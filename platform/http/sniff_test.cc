#include <string>

#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string body;
  std::string_view type;
};

class DetectContentTypeTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, Detects) {
  EXPECT_EQ(DetectContentType(GetParam().body), GetParam().type) << GetParam().body;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

INSTANTIATE_TEST_SUITE_P(
    Table, DetectContentTypeTest,
    ::testing::Values(
        // HTML: any case, after white space, then a blank or '>'.
        SniffCase{"<!DOCTYPE HTML><html>", kHtml}, SniffCase{"<!doctype html>", kHtml},
        SniffCase{" \t\r\n\f<HTML>", kHtml}, SniffCase{"<html lang=bs>", kHtml},
        SniffCase{"<HeAd>", kHtml}, SniffCase{"<body>", kHtml}, SniffCase{"<p>text", kHtml},
        SniffCase{"<p class=x>", kHtml}, SniffCase{"<!-- note -->", kHtml},
        SniffCase{"<!-->", kHtml}, SniffCase{"<script>", kHtml}, SniffCase{"<iframe>", kHtml},
        SniffCase{"<h1>", kHtml}, SniffCase{"<div>", kHtml}, SniffCase{"<font>", kHtml},
        SniffCase{"<table>", kHtml}, SniffCase{"<a href=x>", kHtml}, SniffCase{"<style>", kHtml},
        SniffCase{"<title>", kHtml}, SniffCase{"<b>", kHtml}, SniffCase{"<br>", kHtml},
        // Tags cut short or running on are not HTML.
        SniffCase{"<html", kText}, SniffCase{"<htmlx>", kText}, SniffCase{"<pre>", kText},
        SniffCase{"<p\n>", kText}, SniffCase{"<!---", kText}, SniffCase{"x<html>", kText},
        SniffCase{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"  <?xml", "text/xml; charset=utf-8"}, SniffCase{"%PDF-1.7", "application/pdf"},
        SniffCase{" %PDF-1.7", kText}, SniffCase{"%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"\xEF\xBB\xBFtext", kText},
        // Images.
        SniffCase{"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"BM\x36\x00\x00\x00"s, "image/bmp"}, SniffCase{"GIF87a", "image/gif"},
        SniffCase{"GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        SniffCase{"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        // Audio and video.
        SniffCase{"FORM\x00\x00\x00\x10"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"ID3\x03", "audio/mpeg"}, SniffCase{"OggS\x00\x02"s, "application/ogg"},
        SniffCase{"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"RIFF\x24\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00"
                  "isommp42"s,
                  "video/mp4"},
        SniffCase{"\x00\x00\x00\x14"
                  "ftypisom\x00\x00\x00\x00"
                  "mp41"s,
                  "video/mp4"},
        SniffCase{"\x00\x00\x00\x14"
                  "ftypisom\x00\x00\x00\x00"
                  "avc1"s,
                  kBinary},
        SniffCase{"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        SniffCase{"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, kBinary},
        // Archives.
        SniffCase{"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        SniffCase{"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        // Text or binary.
        SniffCase{"plain words\r\n\tand a tab", kText}, SniffCase{"\x1B[31mred"s, kText},
        SniffCase{"Dobro jutro, \xC4\x8D"
                  "ovje\xC4\x8D"
                  "e",
                  kText},
        SniffCase{"text then \x00"s, kBinary}, SniffCase{"\x01", kBinary},
        SniffCase{"\x0B", kBinary}, SniffCase{"\x1F", kBinary},
        // Only the first 512 bytes count.
        SniffCase{std::string(512, 'a') + "\x00"s, kText},
        SniffCase{std::string(511, 'a') + "\x00"s, kBinary},
        SniffCase{std::string(600, ' ') + "<html>", kText}));

TEST(DetectContentType, EmptyBodyIsText) { EXPECT_EQ(DetectContentType(""), kText); }

}  // namespace
}  // namespace http
