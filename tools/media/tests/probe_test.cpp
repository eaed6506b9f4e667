#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "zo_media/capture_time.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/frame_times.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "../src/stated_size.hpp"

namespace {

using namespace zo_media;
using namespace zo_test::media;
using zo_contracts::MediaKind;
using zo_contracts::Rational;
using zo_contracts::json::parse_value;
using zo_contracts::json::Value;

// A 160x120 testsrc2 picture at 25 fps of `seconds`, written by ffmpeg with `args` to `file`.
void make_test_picture(const fs::path& file, const char* seconds, const char* args) {
  sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration={} {} {}",
                 seconds, args, quote(file)));
}

Value J(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

auto no_grid = []() -> zo_contracts::Result<std::optional<TileGrid>> { return std::optional<TileGrid>(); };

TEST(ProbeJson, StreamChoiceSizeAndRotationTable) {
  struct Row {
    std::string label;
    std::string json;
    bool still;
    std::string error;  // message, empty on success
    std::uint32_t w = 0, h = 0;
    std::int32_t rotation = 0;
  };
  const std::string v = R"("codec_type":"video","duration":"2.0")";
  const Row rows[] = {
      {"rotation -90", R"({"streams":[{)" + v + R"(,"width":1920,"height":1080,"side_data_list":[{"rotation":-90}]}]})", false, "", 1080, 1920, 90},
      {"rotation 90", R"({"streams":[{)" + v + R"(,"width":1920,"height":1080,"side_data_list":[{"rotation":90}]}]})", false, "", 1080, 1920, 270},
      {"fractional skipped", R"({"streams":[{)" + v + R"(,"width":16,"height":8,"side_data_list":[{"rotation":90.5},{"rotation":180}]}]})", false, "", 16, 8, 180},
      {"rotate tag", R"({"streams":[{)" + v + R"(,"width":16,"height":8,"tags":{"rotate":"90"}}]})", false, "", 8, 16, 90},
      {"rotate tag abc", R"({"streams":[{)" + v + R"(,"width":16,"height":8,"tags":{"rotate":"abc"}}]})", false, "", 16, 8, 0},
      {"cropping", R"({"streams":[{)" + v + R"(,"width":1920,"height":1088,"side_data_list":[{"side_data_type":"Frame Cropping","crop_top":0,"crop_bottom":8}]}]})", false, "", 1920, 1080, 0},
      {"cropping too large", R"({"streams":[{)" + v + R"(,"width":16,"height":8,"side_data_list":[{"side_data_type":"Frame Cropping","crop_top":9}]}]})", false, "无法读取素材尺寸"},
      {"cover art only", R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":1,"height":1,"disposition":{"attached_pic":1}}]})", false, "素材不含可用视频或照片画面"},
      {"attached_pic 1.0 is not cover art", R"({"streams":[{"codec_type":"video","width":4,"height":2,"duration":"1","disposition":{"attached_pic":1.0}}]})", false, "", 4, 2, 0},
      {"empty streams", R"({"streams":[]})", false, "素材不含可用视频或照片画面"},
      {"no streams", R"({"format":{}})", false, "素材没有媒体流"},
      {"no duration", R"({"streams":[{"codec_type":"video","width":4,"height":2}]})", false, "无法读取视频时长"},
      {"tiny duration", R"({"streams":[{"codec_type":"video","width":4,"height":2,"duration":"0.0000004"}]})", false, "视频时长必须为正"},
      {"still ignores duration", R"({"streams":[{"codec_type":"video","width":4,"height":2,"duration":"5"}]})", true, "", 4, 2, 0},
      {"zero width", R"({"streams":[{"codec_type":"video","height":2,"duration":"1"}]})", false, "无法读取素材尺寸"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = probe_from_json(J(row.json), row.still, no_grid);
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "unsupported_media");
      EXPECT_EQ(r.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->info.width, row.w);
    EXPECT_EQ(r->info.height, row.h);
    EXPECT_EQ(r->info.rotation_degrees, row.rotation);
    EXPECT_EQ(r->info.kind, row.still ? MediaKind::image : MediaKind::video);
    EXPECT_EQ(r->capture.has_value(), !row.still);
  }
}

TEST(ProbeJson, FieldsOfTheChosenStreams) {
  auto r = probe_from_json(J(R"({
    "streams":[
      {"codec_type":"audio","codec_name":"aac","sample_rate":"48000"},
      {"codec_type":"video","width":4,"height":2,"avg_frame_rate":"0/0","r_frame_rate":"30/1","time_base":"1/15360",
       "start_time":"N/A","color_transfer":"bt709"},
      {"codec_type":"audio","codec_name":"mp3","sample_rate":"44100"}],
    "format":{"duration":"3.5","tags":{"creation_time":"2023-05-06T04:34:56Z"}}})"),
                           false, no_grid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info.video_codec, "unknown");
  EXPECT_EQ(r->info.frame_rate, (Rational{30, 1}));
  EXPECT_EQ(r->info.time_base, (Rational{1, 15360}));
  EXPECT_EQ(r->info.start_time_us, 0);
  EXPECT_EQ(r->info.duration_us, 3500000);
  EXPECT_TRUE(r->info.has_audio);
  EXPECT_EQ(r->info.audio_codec, std::optional<std::string>("aac"));
  EXPECT_EQ(r->info.audio_sample_rate, std::optional<std::uint32_t>(48000));
  EXPECT_EQ(r->info.color_transfer, std::optional<std::string>("bt709"));
  ASSERT_TRUE(r->capture);
  EXPECT_TRUE(r->capture->wall_clock);

  auto numeric_rate = probe_from_json(
      J(R"({"streams":[{"codec_type":"video","width":4,"height":2,"duration":1},{"codec_type":"audio","sample_rate":48000}]})"),
      false, no_grid);
  ASSERT_TRUE(numeric_rate);
  EXPECT_FALSE(numeric_rate->info.audio_sample_rate);
  EXPECT_FALSE(numeric_rate->info.frame_rate);
}

// The duration is the span of the picture on the file's own axis: the stream's own duration (less
// the start in ASF, which counts it); else the end a Matroska tag states less the picture's start;
// else the container's duration from a clock at 0; else the end of its last packet, read from the
// file only then; nothing at all refuses the file.
TEST(ProbeJson, DurationFromTheStreamTheContainerOrTheLastPacket) {
  struct Row {
    const char* name;
    const char* json;
    std::optional<std::int64_t> packets_end;
    std::optional<std::int64_t> duration;  // none: refused
    bool reads_packets;
    // Where the end is thought to lie, from the picture's start.
    std::optional<std::int64_t> near_span = std::nullopt;
    // The pictures' end read where the file's bytes end before the length it states (none: they
    // reach it).
    std::optional<std::int64_t> cut_end = std::nullopt;
    // The end of the picture's frames in presentation order, asked of an MP4 or MOV only.
    std::optional<std::int64_t> shown_end = std::nullopt;
  };
  const Row rows[] = {
      {"stream duration", R"({"streams":[{"codec_type":"video","width":4,"height":2,"start_time":"2","duration":"1.3"}],
        "format":{"duration":"3.3"}})",
       9, 1300000, false},
      // What a container states is its end in Matroska and the span in FLV: after a start past 0
      // the last packet decides.
      {"container's end after a start offset", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"2.000000"}],"format":{"format_name":"matroska,webm","start_time":"1.997","duration":"3.300000"}})",
       3300000, 1300000, true},
      {"FLV's span after a start offset", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"2.000000"}],"format":{"format_name":"flv","start_time":"2","duration":"1.300000"}})",
       3300000, 1300000, true},
      {"FLV's span after an hour", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"3600.000000"}],"format":{"format_name":"flv","start_time":"3600","duration":"1.300000"}})",
       3601300000, 1300000, true},
      {"the container's duration from 0", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"0.000000"}],"format":{"format_name":"flv","duration":"1.300000"}})",
       9, 1300000, false},
      {"ASF's stream duration counts its start", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"2.000000","duration":"3.300000"}],"format":{"format_name":"asf","duration":"3.300000"}})",
       9, 1300000, false},
      {"Matroska track's end tag before the container's end", R"({"streams":[{"codec_type":"video","width":4,
        "height":2,"start_time":"2","tags":{"DURATION":"00:00:03.300000000"}}],"format":{"duration":"5.5"}})",
       9, 1300000, false},
      {"an unreadable end tag", R"({"streams":[{"codec_type":"video","width":4,"height":2,"start_time":"2",
        "tags":{"DURATION":"3.3"}}],"format":{"duration":"3.5"}})",
       3500000, 1500000, true},
      {"no stated duration", R"({"streams":[{"codec_type":"video","width":4,"height":2,"start_time":"2"}],
        "format":{}})",
       3300000, 1300000, true},
      {"no stated duration, no start", R"({"streams":[{"codec_type":"video","width":4,"height":2}]})", 2300000, 2300000,
       true},
      {"no packet either", R"({"streams":[{"codec_type":"video","width":4,"height":2}]})", std::nullopt, std::nullopt,
       true},
      // MPEG program and transport streams: the stream's duration is ffmpeg's estimate from the
      // last packets with a time, which the last frame's end replaces.
      {"MPEG-PS's estimate", R"({"streams":[{"codec_type":"video","width":4,"height":2,"start_time":"0.533367",
        "duration":"1.468133"}],"format":{"format_name":"mpeg","duration":"1.468133"}})",
       2034867, 1501500, true, 1468133},
      {"MPEG-TS's estimate after a start offset", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"2.000000","duration":"1.458333"}],"format":{"format_name":"mpegts","duration":"1.458333"}})",
       3500000, 1500000, true, 1458333},
      {"MPEG-PS's estimate when no frame is read", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"0.5","duration":"1.468133"}],"format":{"format_name":"mpeg"}})",
       std::nullopt, 1468133, true, 1468133},
      // A copy cut short keeps the length its header states; the pictures' end read from the file
      // replaces it, on the file's axis.
      {"a stream duration the bytes do not reach", R"({"streams":[{"index":1,"codec_type":"video","width":4,
        "height":2,"start_time":"2","duration":"10"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2",
        "duration":"10"}})",
       9, 4400000, false, std::nullopt, 6400000},
      {"a Matroska end tag the bytes do not reach", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "tags":{"DURATION":"00:00:20.007000000"}}],"format":{"format_name":"matroska,webm","duration":"20.008"}})",
       9, 11500000, false, std::nullopt, 11500000},
      // An MP4's track length sums its frames in decode order: a B-frame shown last over a pause
      // ends later, and ends the picture; one shown before it leaves the track's length.
      {"a track summed in decode order, its last frame shown later", R"({"streams":[{"index":0,
        "codec_type":"video","width":4,"height":2,"start_time":"0.5","duration":"10"}],
        "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"15.6"}})",
       9, 15100000, false, std::nullopt, std::nullopt, 15600000},
      {"a track summed in decode order, ending as stated", R"({"streams":[{"index":0,"codec_type":"video",
        "width":4,"height":2,"duration":"10"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"10"}})",
       9, 10000000, false, std::nullopt, std::nullopt, 9900000},
      {"a container's duration the bytes do not reach", R"({"streams":[{"codec_type":"video","width":4,"height":2,
        "start_time":"0"}],"format":{"format_name":"avi","duration":"8"}})",
       9, 3000000, false, std::nullopt, 3000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool read = false;
    std::optional<std::int64_t> checked;
    bool shown = false;
    auto r = probe_from_json(J(row.json), false, no_grid,
                             [&](const zo_media::EndHint& hint) -> zo_contracts::Result<std::optional<std::int64_t>> {
                               if (hint.presented) {
                                 shown = true;
                                 return row.shown_end;
                               }
                               if (hint.stated) {
                                 checked = hint.near_span_us;
                                 return row.cut_end;
                               }
                               read = true;
                               EXPECT_EQ(hint.near_span_us, row.near_span);
                               return row.packets_end;
                             });
    EXPECT_EQ(read, row.reads_packets);
    EXPECT_EQ(shown, std::string_view(row.json).find("mov,mp4") != std::string_view::npos);
    // Every length the file states, and only such a length, is checked against its bytes; a frame
    // shown past it has ended the picture.
    const bool shown_later = row.shown_end && row.duration && *row.duration > 10'000'000;
    const bool states = !row.reads_packets && row.duration && !shown_later;
    EXPECT_EQ(checked.has_value(), states);
    if (states && !row.cut_end) {
      EXPECT_EQ(checked, row.duration);
    }
    if (!row.duration) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), zo_contracts::ToolError("unsupported_media", "无法读取视频时长"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->info.duration_us, *row.duration);
  }
  // Still images read nothing of the kind.
  bool read = false;
  auto still = probe_from_json(J(R"({"streams":[{"codec_type":"video","width":4,"height":2}]})"), true, no_grid,
                               [&](const zo_media::EndHint&) -> zo_contracts::Result<std::optional<std::int64_t>> {
                                 read = true;
                                 return std::nullopt;
                               });
  ASSERT_TRUE(still);
  EXPECT_FALSE(read);
}

// What a listing of packets tells of the end: each stream's latest end in presentation order, a
// packet without a duration lasting as long as the gap before it in its stream; the picture's last
// key packet (its decoding time) and whether a picture packet from it on has no time.
TEST(ProbeJson, WhatTheLastPacketsTell) {
  EXPECT_EQ(zo_media::read_packets_tail("", 0), zo_media::PacketsTail{});
  EXPECT_EQ(zo_media::read_packets_tail("0,N/A,N/A,0.033,__\n\n0,N/A,N/A,N/A,__\n", 0).picture_end_us, std::nullopt);
  // Presentation order is not file order (B-frames); a stream's packet alone ends where it starts.
  const auto b_frames = zo_media::read_packets_tail(
      "0,2.233000,2.200000,0.033000,K_\n1,2.500000,2.500000,0.021000,K_\n0,2.300000,2.233000,0.033000,__,\r\n"
      "0,2.267000,2.267000,0.033000,__\n2,3.468,3.468,N/A,K_\n",
      0);
  EXPECT_EQ(b_frames.picture_end_us, 2333000);
  EXPECT_EQ(b_frames.streams_end_us, 3468000);
  EXPECT_EQ(b_frames.last_key_us, 2200000);
  EXPECT_FALSE(b_frames.untimed_after_key);
  EXPECT_EQ(b_frames.packets, 5u);
  EXPECT_EQ(zo_media::read_packets_tail("0,1.5,1.5,N/A,__\n0,1.4,1.4,0.04,__", 0).picture_end_us, 1600000);
  EXPECT_EQ(zo_media::read_packets_tail("3,3.468,N/A,N/A,__\n3,3.435,N/A,N/A,__\n", 3).picture_end_us, 3501000);
  // Pictures without a time of their own after the last key packet, none after an earlier one.
  const auto untimed = zo_media::read_packets_tail(
      "0,0.54,0.5,0.04,K_\n0,N/A,0.54,0.04,__\n0,6.30,6.26,0.04,K_\n0,6.34,6.30,0.04,__\n0,N/A,6.34,0.04,__\n", 0);
  EXPECT_EQ(untimed.last_key_us, 6260000);
  EXPECT_TRUE(untimed.untimed_after_key);
  EXPECT_EQ(untimed.picture_end_us, 6380000);
  const auto timed = zo_media::read_packets_tail("0,N/A,0.54,0.04,K_\n0,N/A,0.58,0.04,__\n0,6.30,N/A,0.04,K_\n", 0);
  EXPECT_EQ(timed.last_key_us, 6300000);
  EXPECT_FALSE(timed.untimed_after_key);
  // Another stream's key packets are not the picture's.
  EXPECT_EQ(zo_media::read_packets_tail("1,0.5,0.5,0.02,K_\n0,0.5,0.5,0.04,__\n", 0).last_key_us, std::nullopt);
}

// The probe's own listing (JSON) tells what the same packets listed as CSV tell.
TEST(ProbeJson, ThePacketsOfTheProbesAnswerTellWhatTheirListingTells) {
  struct Row {
    const char* name;
    const char* csv;
    const char* json;
    std::uint64_t stream;
  };
  const Row rows[] = {
      {"none", "", "[]", 0},
      {"B-frames and another stream",
       "0,2.233000,2.200000,0.033000,K_\n1,2.500000,2.500000,0.021000,K_\n0,2.300000,2.233000,0.033000,__\n"
       "0,2.267000,2.267000,0.033000,__\n2,3.468,3.468,N/A,K_\n",
       R"([{"stream_index":0,"pts_time":"2.233000","dts_time":"2.200000","duration_time":"0.033000","flags":"K_"},
           {"stream_index":1,"pts_time":"2.500000","dts_time":"2.500000","duration_time":"0.021000","flags":"K_"},
           {"stream_index":0,"pts_time":"2.300000","dts_time":"2.233000","duration_time":"0.033000","flags":"__"},
           {"stream_index":0,"pts_time":"2.267000","dts_time":"2.267000","duration_time":"0.033000","flags":"__"},
           {"stream_index":2,"pts_time":"3.468","dts_time":"3.468","flags":"K_"}])",
       0},
      {"untimed pictures after the last key packet",
       "0,0.54,0.5,0.04,K_\n0,N/A,0.54,0.04,__\n0,6.30,6.26,0.04,K_\n0,6.34,6.30,0.04,__\n0,N/A,6.34,0.04,__\n",
       R"([{"stream_index":0,"pts_time":"0.54","dts_time":"0.5","duration_time":"0.04","flags":"K_"},
           {"stream_index":0,"dts_time":"0.54","duration_time":"0.04","flags":"__"},
           {"stream_index":0,"pts_time":"6.30","dts_time":"6.26","duration_time":"0.04","flags":"K_"},
           {"stream_index":0,"pts_time":"6.34","dts_time":"6.30","duration_time":"0.04","flags":"__"},
           {"stream_index":0,"dts_time":"6.34","duration_time":"0.04","flags":"__"}])",
       0},
      {"the picture as stream 3", "3,3.468,N/A,N/A,__\n3,3.435,N/A,N/A,__\n",
       R"([{"stream_index":3,"pts_time":"3.468","flags":"__"},{"stream_index":3,"pts_time":"3.435","flags":"__"}])", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto packets = zo_contracts::json::parse_value(row.json);
    ASSERT_TRUE(packets);
    EXPECT_EQ(zo_media::packets_tail_from_json(*packets, row.stream), zo_media::read_packets_tail(row.csv, row.stream));
  }
}

// The last decoded frame's end: frames in presentation order, their exact times from "pts:" with the
// time base (else "pts_time:"), the last lasting as long as the gap before it.
TEST(ProbeJson, EndOfTheLastDecodedFrame) {
  const zo_contracts::Rational tb{1, 90000};
  EXPECT_EQ(zo_media::decoded_end_by_last_gap_us("", tb), std::nullopt);
  EXPECT_EQ(zo_media::decoded_end_by_last_gap_us("frame=   29 fps=0.0\n[out] pts_time:1.0\n", tb), std::nullopt);
  const std::string log =
      "[Parsed_showinfo_0 @ 0x1] n:  27 pts: 177132 pts_time:1.96813 pos: 75790 fmt:yuv420p\n"
      "[Parsed_showinfo_0 @ 0x1] n:  28 pts: 180135 pts_time:2.0015  pos:    -1 fmt:yuv420p\r\n"
      "[Parsed_showinfo_0 @ 0x1] n:  26 pts: 174129 pts_time:1.93477 pos: 73742 fmt:yuv420p\n";
  EXPECT_EQ(zo_media::decoded_end_by_last_gap_us(log, tb), 2034867);
  EXPECT_EQ(zo_media::decoded_end_by_last_gap_us(log, std::nullopt), 2001500 + 33370);
  EXPECT_EQ(zo_media::decoded_end_by_last_gap_us("[Parsed_showinfo_0 @ 0x1] n: 0 pts: 90000 pts_time:1\n", tb), 1000000);
}

TEST(ProbeJson, DependentPictureTakesTheTileGrid) {
  auto grid_root = J(R"({"stream_groups":[
      {"index":1,"type":"Tile Grid","components":[{"width":100,"height":50}]},
      {"index":3,"type":"Tile Grid","disposition":{"default":1},
       "components":[{"width":4032,"height":3024,"side_data_list":[{"rotation":-90}]}]},
      {"index":4,"type":"Other"}]})");
  auto grid = tile_grid_from_json(grid_root);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (TileGrid{3, 4032, 3024, 90}));
  auto first = tile_grid_from_json(J(R"({"stream_groups":[{"type":"Tile Grid","components":[{"width":8,"height":6}]},
      {"index":2,"type":"Tile Grid","components":[]}]})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (TileGrid{0, 8, 6, 0}));
  EXPECT_FALSE(tile_grid_from_json(J(R"({"stream_groups":[{"type":"Other"}]})")));
  EXPECT_FALSE(tile_grid_from_json(J(R"({})")));

  auto r = probe_from_json(J(R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":512,"height":512,
      "disposition":{"dependent":1}}]})"),
                           true, [&]() -> zo_contracts::Result<std::optional<TileGrid>> { return grid; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info.width, 3024u);  // rotated by 90: displayed size swapped
  EXPECT_EQ(r->info.height, 4032u);
  EXPECT_EQ(r->info.rotation_degrees, 90);
}

TEST(ProbeJson, RationalsSecondsAndStillNames) {
  EXPECT_EQ(parse_rational(Value("30000/1001")), (Rational{30000, 1001}));
  EXPECT_EQ(parse_rational(Value("+25/1")), (Rational{25, 1}));
  for (const char* bad : {"0/0", "0/1", "25", "1/-1", " 1/1", "1/4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rational(Value(bad)));
  }
  EXPECT_FALSE(parse_rational(Value(25)));
  EXPECT_EQ(seconds_to_us(Value("1.5")), 1500000);
  EXPECT_EQ(seconds_to_us(Value(2)), 2000000);
  EXPECT_EQ(seconds_to_us(Value(0.0000005)), 1);  // half away from zero
  EXPECT_EQ(seconds_to_us(Value("1e300")), INT64_MAX);
  EXPECT_FALSE(seconds_to_us(Value("N/A")));
  EXPECT_FALSE(seconds_to_us(Value("nan")));
  EXPECT_FALSE(seconds_to_us(Value(true)));
  for (const char* yes : {"a/photo.JPG", "x.heic", "x.TIFF", "x.webp"}) EXPECT_TRUE(is_still_image(yes)) << yes;
  for (const char* no : {"clip.mp4", "jpg", "x.", "x.jpg.mov", ".jpg"}) EXPECT_FALSE(is_still_image(no)) << no;
}

TEST(ProbeReal, VideoStillAndRotation) {
  FfmpegBackend b;
  auto v = b.probe(fx_video());
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->kind, MediaKind::video);
  EXPECT_EQ(v->width, 160u);
  EXPECT_EQ(v->height, 120u);
  EXPECT_EQ(v->video_codec, "h264");
  EXPECT_EQ(v->frame_rate, (Rational{10, 1}));
  EXPECT_TRUE(v->time_base);
  EXPECT_NEAR(static_cast<double>(v->duration_us), 1e6, 1e5);
  EXPECT_TRUE(v->has_audio);

  auto r = b.probe(fx_rotated());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rotation_degrees, 270);
  EXPECT_EQ(r->width, 120u);
  EXPECT_EQ(r->height, 160u);

  auto s = b.probe(fx_png());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, MediaKind::image);
  EXPECT_EQ(s->duration_us, 0);
  EXPECT_EQ(s->width, 200u);
  EXPECT_EQ(s->height, 100u);
}

TEST(ProbeReal, CaptureTagsOfAMov) {
  FfmpegBackend b;
  auto r = b.probe_capture(fx_tagged());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->capture_time, zo_media::parse_capture_time("2023-05-06T04:34:56Z"));
  ASSERT_TRUE(r->location);
  EXPECT_DOUBLE_EQ(r->location->latitude, 37.7858);
  EXPECT_DOUBLE_EQ(r->location->longitude, -122.4064);
  EXPECT_EQ(r->location->source_tag, "location");
  auto still = b.probe_capture(fx_jpeg());
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->capture_time);
  EXPECT_FALSE(still->location);
}

TEST(ProbeReal, MissingFileAndOddNames) {
  FfmpegBackend b;
  auto missing = b.probe("/nonexistent/clip.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "source_missing");
  EXPECT_EQ(missing.error().message, "素材文件不存在");
  EXPECT_EQ(missing.error().details, std::optional<std::string>("/nonexistent/clip.mp4"));

  // Names that ffmpeg would otherwise read as an option or a protocol are plain files.
  TempDir dir;
  for (std::string name : {"-i.mp4", "concat:a.mp4", "http:x.mp4"}) {
    SCOPED_TRACE(name);
    fs::copy_file(fx_video(), dir.path / name);
    auto r = b.probe(dir.path / name);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->width, 160u);
  }
  write_text(dir.path / "notes.mp4", "not media");
  auto bad = b.probe(dir.path / "notes.mp4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "media_error");
  EXPECT_EQ(bad.error().message, "ffprobe 执行失败");
}

// GIFs, animated PNGs and animated WebPs, whatever they are named, are refused as the animated
// pictures they are, naming the file and its kind; the still pictures of the same formats import.
TEST(ProbeReal, AnimatedPicturesAreRefusedAsSuch) {
  struct Row {
    const char* name;
    std::string encode;  // ffmpeg's output options for five frames of testsrc2
    const char* kind;    // the kind the refusal names; none: a still that imports
  };
  const Row rows[] = {
      {"loop.gif", "-f gif", "GIF"},
      {"a still gif.gif", "-frames:v 1 -f gif", "GIF"},
      {"loop.png", "-plays 0 -f apng", "APNG"},
      {"loop.webp", "-c:v libwebp -loop 0 -f webp", "animated WebP"},
      {"loop-webp.jpg", "-c:v libwebp -loop 0 -f webp", "animated WebP"},
      {"still.png", "-frames:v 1 -update 1 -f image2", nullptr},
      {"still.webp", "-frames:v 1 -c:v libwebp -f webp", nullptr},
  };
  FfmpegBackend b;
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.name;
    sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=64x48:rate=5:duration=1 " + row.encode +
       " " + quote(file));
    auto probed = b.probe(file);
    if (!row.kind) {
      ASSERT_TRUE(probed) << probed.error().to_string();
      EXPECT_EQ(probed->kind, MediaKind::image);
      EXPECT_EQ(probed->width, 64u);
      continue;
    }
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().code, "unsupported_media");
    EXPECT_EQ(probed.error().message, "素材是动图，不支持导入");
    EXPECT_EQ(probed.error().details,
              fmt::format("{}: {}, an animated picture the studio does not import", file.string(), row.kind));
  }
}

// An SVG named directly (ffmpeg reads one as a picture of codec "svg") is refused
// as the vector picture it is, naming the file, instead of coming in as a video of one frame.
TEST(ProbeReal, VectorPicturesAreRefusedAsSuch) {
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
      "<rect width=\"64\" height=\"48\" fill=\"red\"/></svg>\n";
  FfmpegBackend b;
  TempDir dir;
  // With its XML declaration (found by ffmpeg's SVG prober) and without one (read by its extension).
  write_text(dir.path / "declared.svg", svg);
  write_text(dir.path / "drawing.svg", svg.substr(svg.find("<svg")));
  for (const char* name : {"declared.svg", "drawing.svg"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path / name;
    auto probed = b.probe(file);
    ASSERT_FALSE(probed) << "came in as a " << (probed->kind == MediaKind::image ? "still" : "video") << " of "
                         << probed->duration_us << " µs";
    EXPECT_EQ(probed.error().code, "unsupported_media");
    EXPECT_EQ(probed.error().message, "素材是矢量图，不支持导入");
    EXPECT_EQ(probed.error().details,
              fmt::format("{}: SVG, a vector picture the studio does not import", file.string()));
  }
}

// The picture's span on the file's own axis as its decoded frames show it: from its first frame to
// the end of its last, at `fps`.
std::int64_t frames_span_us(const fs::path& file, int fps) {
  zo_basics::Command cmd("ffprobe", {"-v", "error", "-select_streams", "V:0", "-show_entries",
                                     "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.string()});
  auto out = zo_media::run_tool(cmd, "ffprobe");
  EXPECT_TRUE(out) << out.error().to_string();
  std::optional<double> first, last;
  std::istringstream lines(out ? out->stdout_bytes : "");
  // Side data adds lines and fields of its own: only a leading number counts.
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    if (end == line.c_str()) continue;
    first = std::min(first.value_or(t), t);
    last = std::max(last.value_or(t), t);
  }
  EXPECT_TRUE(first) << file;
  return first ? std::llround((*last - *first) * 1e6) + 1'000'000 / fps : 0;
}

// The durations ffprobe reads from a file's headers: the picture stream's and the container's
// ("N/A" when there is none).
std::pair<std::string, std::string> stated_durations(const fs::path& file) {
  auto ask = [&](const char* entry, bool stream) {
    zo_basics::Command cmd("ffprobe", {"-v", "error"});
    if (stream) cmd.add("-select_streams", "V:0");
    cmd.add("-show_entries", entry, "-of", "csv=p=0", file.string());
    auto out = zo_media::run_tool(cmd, "ffprobe");
    EXPECT_TRUE(out) << out.error().to_string();
    std::string text = out ? out->stdout_bytes : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  return {ask("stream=duration", true), ask("format=duration", false)};
}

// A browser's recording and an MKV written to a pipe store no duration at all: they import with the
// length of their frames, read from the file's last packets, through the probe and the import.
TEST(ProbeReal, AWebmOrMkvWrittenToAPipeImportsWithTheLengthOfItsFrames) {
  struct Row {
    const char* name;
    const char* args;
  };
  // 2.3 s of picture at 30 fps, key frames every 0.5 s; the WebM's sound runs 0.4 s longer.
  const Row rows[] = {
      {"WebM with sound", "-f lavfi -i sine=duration=2.7 -c:v libvpx -g 15 -c:a libopus -f webm"},
      {"MKV", "-c:v libx264 -preset ultrafast -g 15 -bf 2 -f matroska"},
      {"MKV with a start offset", "-c:v libx264 -preset ultrafast -g 15 -bf 2 -output_ts_offset 2 -f matroska"},
      {"WebM with one key frame", "-c:v libvpx -g 1000 -f webm"},
  };
  FfmpegBackend b;
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / (std::string(row.name) + ".mkv");
    zo_basics::Command cmd("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc2=size=160x120:rate=30:duration=2.3"});
    std::istringstream args(row.args);
    for (std::string a; args >> a;) cmd.arg(a);
    cmd.arg("pipe:1");
    auto written = zo_media::run_tool(cmd, "ffmpeg");
    ASSERT_TRUE(written) << written.error().to_string();
    write_text(file, written->stdout_bytes);
    ASSERT_EQ(stated_durations(file), (std::pair<std::string, std::string>("N/A", "N/A")));
    const std::int64_t span = frames_span_us(file, 30);
    EXPECT_NEAR(static_cast<double>(span), 2.3e6, 1e3);

    auto info = b.probe(file);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_NEAR(static_cast<double>(info->duration_us), static_cast<double>(span), 1e6 / 30);
    auto imported = register_with_capture(file.string(), b);
    ASSERT_TRUE(imported) << imported.error().to_string();
    EXPECT_EQ(imported->first.info.duration_us, info->duration_us);
  }
}

// In every container the duration is the picture's span on the file's own axis, from its first
// frame to its last: a file that starts 2 s late does not count the 2 s (an MKV states its end), nor
// a sound that runs on after the picture.
TEST(ProbeReal, TheDurationIsTheSpanOfThePictureInEveryContainer) {
  struct Row {
    const char* name;
    const char* file;
    const char* args;
    const char* sound_seconds = "1.3";
  };
  const Row rows[] = {
      {"MP4", "offset.mp4", "-c:v libx264 -preset ultrafast -g 15 -bf 2"},
      {"MOV", "offset.mov", "-c:v libx264 -preset ultrafast -g 15 -bf 2"},
      {"MKV", "offset.mkv", "-c:v libx264 -preset ultrafast -g 15 -bf 2"},
      {"MKV with a longer sound", "longer-sound.mkv", "-c:v libx264 -preset ultrafast -g 15 -bf 2", "3"},
      {"WebM", "offset.webm", "-c:v libvpx -g 15 -c:a libopus"},
      {"MPEG-TS", "offset.ts", "-c:v libx264 -preset ultrafast -g 15 -bf 2"},
      {"MPEG-PS", "offset.mpg", "-c:v mpeg2video -g 15 -f vob"},
      {"AVI", "offset.avi", "-c:v mpeg4 -g 15"},
  };
  FfmpegBackend b;
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    sh("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=30:duration=1.3 -f lavfi -i "
       "sine=sample_rate=48000:duration=" +
       std::string(row.sound_seconds) + " " + std::string(row.args) + " -output_ts_offset 2 " + quote(file));
    auto info = b.probe(file);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_NEAR(static_cast<double>(info->duration_us), static_cast<double>(frames_span_us(file, 30)), 1e6 / 30);
  }
  // The Matroska file's picture is 1.3 s long, though it ends at 3.3 s.
  auto mkv = b.probe(dir.path / "offset.mkv");
  ASSERT_TRUE(mkv);
  EXPECT_EQ(mkv->start_time_us, 2'000'000);
  EXPECT_NEAR(static_cast<double>(mkv->duration_us), 1.3e6, 1e6 / 30);
}

// A copy cut short (an interrupted download) keeps the length its header states: a faststart MP4's
// index and a Matroska file's header promise the whole, with sound and without. The probe and the import give the end of
// the pictures the file still holds; the whole files keep what they state.
TEST(ProbeReal, ACopyCutShortImportsWithThePicturesItHolds) {
  struct Row {
    const char* name;
    const char* file;
    double seconds;
    int fps;
    const char* args;
    bool preallocated = false;  // the copy set its full size first: zeros after what it holds
    bool proxy = false;         // its proxy is made and its frames counted
  };
  const Row rows[] = {
      {"faststart MP4", "cut.mp4", 10, 30, "-c:v libx264 -preset ultrafast -g 60 -c:a aac -movflags +faststart"},
      {"faststart MP4 filled part way", "filling.mp4", 20, 30,
       "-c:v libx264 -preset ultrafast -g 60 -c:a aac -movflags +faststart", true, true},
      {"fragmented MP4 cut within its one long fragment", "cut-fragmented.mp4", 20, 25,
       "-c:v libx264 -preset ultrafast -g 500 -c:a aac -movflags frag_keyframe+empty_moov", false, true},
      {"fragmented MP4 cut within a fragment of several", "cut-fragments.mp4", 20, 25,
       "-c:v libx264 -preset ultrafast -g 125 -c:a aac -movflags frag_keyframe+empty_moov", false, true},
      {"MKV", "cut.mkv", 20, 25, "-c:v libx264 -preset ultrafast -g 50 -bf 2 -c:a libopus"},
      {"MKV without sound", "cut-silent.mkv", 20, 25, "-c:v libx264 -preset ultrafast -g 50 -bf 2 -an"},
      {"WebM without sound", "cut-silent.webm", 20, 25, "-c:v libvpx -g 50 -an"},
      {"FLV without sound", "cut-silent.flv", 20, 25, "-c:v libx264 -preset ultrafast -g 50 -bf 2 -an"},
      {"WMV without sound", "cut-silent.wmv", 20, 25, "-c:v wmv2 -g 50 -an"},
  };
  FfmpegBackend b;
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path whole = dir.path / (std::string("whole-") + row.file);
    const fs::path cut = dir.path / row.file;
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate={}:duration={} "
                   "-f lavfi -i sine=sample_rate=48000:duration={} {} {}",
                   row.fps, row.seconds, row.seconds, row.args, quote(whole)));
    cut_off_copy(whole, cut, 0.6);
    if (row.preallocated) fs::resize_file(cut, fs::file_size(whole));
    auto full = b.probe(whole);
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_NEAR(static_cast<double>(full->duration_us), row.seconds * 1e6, 1e6 / row.fps);

    const std::int64_t held = frames_span_us(cut, row.fps);
    ASSERT_LT(static_cast<double>(held), 0.8 * row.seconds * 1e6);
    auto info = b.probe(cut);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_NEAR(static_cast<double>(info->duration_us), static_cast<double>(held), 1e6 / row.fps);
    auto imported = register_with_capture(cut.string(), b);
    ASSERT_TRUE(imported) << imported.error().to_string();
    EXPECT_EQ(imported->first.info.duration_us, info->duration_us);
    if (!row.proxy) continue;
    // Its proxy holds the frames it holds (the zeros of one filled part way decode to the decoder's
    // complaints, none to a picture).
    const fs::path proxy_file = dir.path / (std::string("proxy-") + row.file);
    auto proxy = b.create_proxy(imported->first, proxy_file);
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    EXPECT_NEAR(static_cast<double>(frames_span_us(proxy_file, row.fps)), static_cast<double>(held), 2e6 / row.fps);
  }
}

// The size a header states: Matroska's and WebM's Segment, FLV's onMetaData "filesize", ASF's File
// Properties, each
// reached by the whole file and not by a copy cut short; a live Matroska stream (written to a pipe)
// and an MP4 state none. No prefix of a header reads as another size, nor past its bytes.
TEST(StatedSize, AWholeFileReachesTheSizeItsHeaderStatesAndACutCopyDoesNot) {
  struct Row {
    const char* name;
    const char* file;
    const char* args;
    std::optional<bool> whole;
  };
  const Row rows[] = {
      {"Matroska", "s.mkv", "-c:v libx264 -preset ultrafast", true},
      {"WebM", "s.webm", "-c:v libvpx", true},
      {"FLV", "s.flv", "-c:v libx264 -preset ultrafast", true},
      {"ASF", "s.asf", "-c:v wmv2", true},
      {"Matroska to a pipe", "live.mkv", "-c:v libx264 -preset ultrafast -f matroska pipe:1 >", std::nullopt},
      {"MP4", "s.mp4", "-c:v libx264 -preset ultrafast", std::nullopt},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    make_test_picture(file, "2", row.args);
    EXPECT_EQ(zo_media::detail::holds_stated_size(file), zo_contracts::Result<std::optional<bool>>(row.whole));
    if (!row.whole) continue;
    const std::string bytes = read_text(file);
    const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto stated = [](std::span<const std::uint8_t> head) {
      auto size = zo_media::detail::matroska_segment_end(head);
      if (!size) size = zo_media::detail::flv_stated_size(head);
      return size ? size : zo_media::detail::asf_stated_size(head);
    };
    ASSERT_EQ(stated(all), std::optional<std::uint64_t>(bytes.size()));
    for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 1024); ++n) {
      // A prefix in its own buffer, so that a read past it is caught by the sanitizers.
      const std::vector<std::uint8_t> head(all.begin(), all.begin() + std::ptrdiff_t(n));
      const auto got = stated(head);
      if (got) {
        EXPECT_EQ(*got, bytes.size()) << n;
      }
    }
    const fs::path cut = dir.path / (std::string("cut-") + row.file);
    cut_off_copy(file, cut, 0.6);
    EXPECT_EQ(zo_media::detail::holds_stated_size(cut), zo_contracts::Result<std::optional<bool>>(false));
    // A FIFO in the file's place states nothing and is not waited on: no writer ever comes, so a
    // reader that opened it as a file would wait forever (here it is let go after a minute).
    const fs::path fifo = dir.path / (std::string("fifo-") + row.file);
    ASSERT_TRUE(zo_test::make_fifo(fifo));
    auto looked = std::async(std::launch::async, [&] { return zo_media::detail::holds_stated_size(fifo); });
    const bool ended = looked.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!ended) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(ended) << "waited on a FIFO";
    EXPECT_EQ(looked.get(), zo_contracts::Result<std::optional<bool>>(std::nullopt));
  }
}

// A video whose container cannot seek (YUV4MPEG) fails a probe that lists its packets from past its
// end; it is probed all the same, with the span of its frames, and the reading of what its stream
// states, made alone, reads it too. Raw DV seeks by its bytes and is listed.
TEST(ProbeReal, AVideoThatCannotSeekIsProbedAllTheSame) {
  struct Row {
    const char* name;
    const char* file;
    const char* args;
  };
  const Row rows[] = {
      {"YUV4MPEG", "clip.y4m", "-pix_fmt yuv420p -f yuv4mpegpipe"},
      {"raw DV", "clip.dv", "-vf scale=720:576 -pix_fmt yuv420p -c:v dvvideo -f dv"},
  };
  FfmpegBackend b;
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    make_test_picture(file, "1.2", row.args);
    auto info = b.probe(file);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_NEAR(static_cast<double>(info->duration_us), static_cast<double>(frames_span_us(file, 25)), 1e6 / 25);
    // An ffprobe of its own, so that nothing is read from the probe's reading.
    const FfmpegBackend alone("ffmpeg", fake_tool(dir.path, "ffprobe", "exec ffprobe \"$@\""));
    const auto stated = zo_media::stated_video_stream(alone, file);
    ASSERT_TRUE(stated) << stated.error().to_string();
    EXPECT_EQ(stated->rate, (zo_contracts::Rational{25, 1}));
  }
}

TEST(ProbeReal, HeicStillThroughLibheif) {
  if (!have_heif_enc()) GTEST_SKIP() << "heif-enc not installed";
  TempDir dir;
  make_still(dir.path / "src.png", "160x120");
  sh("heif-enc -o " + quote(dir.path / "IMG_0001.HEIC") + " " + quote(dir.path / "src.png"));
  FfmpegBackend b;
  auto r = b.probe(dir.path / "IMG_0001.HEIC");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, MediaKind::image);
  EXPECT_EQ(r->width, 160u);
  EXPECT_EQ(r->height, 120u);
  EXPECT_EQ(r->video_codec, "hevc");
  auto thumb = b.thumbnail(dir.path / "IMG_0001.HEIC", dir.path / "thumb.jpg");
  ASSERT_TRUE(thumb) << thumb.error().to_string();
  EXPECT_GT(fs::file_size(dir.path / "thumb.jpg"), 0u);
}

}  // namespace

namespace {

// A copy of `whole` that stopped after about `fraction` of its bytes, as copy tools write: in whole
// blocks of 4 KiB. With `preallocated`, the copy set its full size first, zeros after what it holds.
// What end_sign says of a file, in words.
std::string sign_of(const fs::path& file, bool still = false) {
  const auto sign = end_sign(file, still);
  if (!sign) return "error: " + sign.error().to_string();
  return *sign == EndSign::whole ? "whole" : *sign == EndSign::lacks ? "lacks" : "none";
}

// `block`, when not 0, is the unit the copy stops on instead (a TS packet).
void copied_part(const fs::path& whole, const fs::path& copy, double fraction, bool preallocated = false,
                 std::size_t block = 0) {
  fs::copy_file(whole, copy, fs::copy_options::overwrite_existing);
  const auto size = fs::file_size(whole);
  const std::uintmax_t unit = block ? block : 4096;
  fs::resize_file(copy, static_cast<std::uintmax_t>(static_cast<double>(size) * fraction) / unit * unit);
  if (preallocated) fs::resize_file(copy, size);
}

}  // namespace

// Each format's own sign of its end: a whole file has it where the format states one, and reads as
// telling nothing where it states none (a TS, a program stream, an MP3 without a count, ADTS, a
// Matroska, WebM or FLV written to a pipe, so stating no size); a copy cut part way (in 4 KiB
// blocks, or on a whole number of TS packets), and one that set its size first and is filled part
// way, never read as whole: they lack it wherever the format can tell.
TEST(StatedSize, EachFormatsOwnSignOfItsEnd) {
  struct Row {
    const char* name;
    const char* file;
    const char* args;
    bool pipe;           // written to a pipe: the muxer cannot seek back to state sizes
    std::string whole;   // what a whole file reads as (end_sign)
    std::size_t packet;  // the cut falls on a whole number of these bytes (0: of 4 KiB blocks)
    std::string cut;     // what the cut copy reads as
  };
  const std::string whole = "whole", lacks = "lacks", none = "none";
  const Row rows[] = {
      {"MPEG-TS", "s.ts", "-c:v libx264 -preset ultrafast -c:a aac -f mpegts", false, none, 0, lacks},
      {"MPEG-TS cut on a packet", "p.ts", "-c:v libx264 -preset ultrafast -c:a aac -f mpegts", false, none, 188, lacks},
      {"M2TS", "s.m2ts", "-c:v libx264 -preset ultrafast -c:a aac -f mpegts -mpegts_m2ts_mode 1", false, none, 0,
       lacks},
      {"M2TS cut on a packet", "p.m2ts", "-c:v libx264 -preset ultrafast -c:a aac -f mpegts -mpegts_m2ts_mode 1", false,
       none, 192, lacks},
      {"MPEG-PS (cut on a pack)", "s.mpg", "-c:v mpeg2video -c:a mp2 -f vob", false, none, 0, none},
      {"AVI", "s.avi", "-c:v mpeg4 -c:a mp3", false, whole, 0, lacks},
      {"WAV", "s.wav", "-vn -c:a pcm_s16le", false, whole, 0, lacks},
      {"AIFF", "s.aiff", "-vn -c:a pcm_s16be -f aiff", false, whole, 0, lacks},
      // Cut in 4 KiB blocks, this one ends between two frames, as a whole one would: cut elsewhere.
      {"ADTS AAC", "s.aac", "-vn -c:a aac -f adts", false, none, 1000, lacks},
      {"MP3 with Xing", "s.mp3", "-vn -c:a libmp3lame -q:a 4", false, whole, 0, lacks},
      {"MP3 at a constant rate", "cbr.mp3", "-vn -c:a libmp3lame -b:a 128k", false, whole, 0, lacks},
      {"MP3 without Xing", "nox.mp3", "-vn -c:a libmp3lame -b:a 128k -write_xing 0", false, none, 0, lacks},
      {"FLAC", "s.flac", "-vn -c:a flac", false, whole, 0, lacks},
      {"Ogg Vorbis", "s.ogg", "-vn -c:a libvorbis", false, whole, 0, lacks},
      {"Matroska", "s.mkv", "-c:v libx264 -preset ultrafast -c:a libopus", false, whole, 0, lacks},
      {"Matroska of unknown size", "u.mkv", "-c:v libx264 -preset ultrafast -c:a libopus -f matroska", true, none, 0,
       lacks},
      {"WebM of unknown size", "u.webm", "-c:v libvpx -deadline realtime -c:a libopus -f webm", true, none, 0, lacks},
      {"FLV without sizes", "u.flv", "-c:v flv -c:a aac -f flv", true, none, 0, lacks},
      {"MP4 index first", "s.mp4", "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart", false, whole, 0,
       lacks},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path / row.file;
    sh(
        fmt::format("(ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 "
                    "-f lavfi -i sine=sample_rate=44100:duration=4 {} {}",
                    row.args, row.pipe ? "pipe:1 > " + quote(file) + ")" : quote(file) + ")"));
    EXPECT_EQ(sign_of(file), row.whole);
    const fs::path cut = dir.path / (std::string("cut-") + row.file);
    const fs::path filling = dir.path / (std::string("filling-") + row.file);
    copied_part(file, cut, 0.6, false, row.packet);
    if (row.packet) {
      ASSERT_EQ(fs::file_size(cut) % row.packet, 0u);
    }
    copied_part(file, filling, 0.4, true);
    EXPECT_EQ(sign_of(cut), row.cut) << "cut";
    // A WAV's zeros may be its silence: its end is not told, nor taken as there.
    EXPECT_EQ(sign_of(filling), std::string_view(row.name) == "WAV" ? none : lacks) << "filling";
    EXPECT_EQ(lacks_its_end(cut), zo_contracts::Result<bool>(row.cut == lacks));
  }
  // Stills: a PNG's IEND chunk, a WebP's RIFF size, with `still` a JPEG's end marker; an empty file is
  // a copy not begun.
  for (const char* name : {"s.png", "s.webp", "s.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path / name;
    sh(fmt::format("ffmpeg -hide_banner -nostdin -y -v error -f lavfi -i testsrc2=size=320x240 -frames:v 1 {}",
                   quote(file)));
    EXPECT_EQ(sign_of(file, true), whole);
    const fs::path cut = dir.path / (std::string("cut-") + name);
    fs::copy_file(file, cut);
    fs::resize_file(cut, fs::file_size(file) * 3 / 5);
    EXPECT_EQ(sign_of(cut, true), lacks);
  }
  write_text(dir.path / "empty.png", "");
  EXPECT_EQ(sign_of(dir.path / "empty.png", true), lacks);
}
