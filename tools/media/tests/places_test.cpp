/*
 * Checks the path from capture coordinates to named places: captures are clustered by distance,
 * each cluster is looked up through a geocoder, and the answers are kept in a cache file.
 * Clustering, reply parsing and text formatting are tested as plain functions. The naming rules
 * run against a scripted geocoder without a network, while the curl geocoder and the full build
 * talk to a small HTTP server on a thread of the test process. Replies are used up in call order,
 * so each script must follow the order in which places are looked up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "zo_media/places.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace zo_media::places;
using zo_media::CaptureEntry;

CaptureEntry at(double lat, double lon, std::optional<std::int64_t> clock = std::nullopt) {
  CaptureEntry e;
  e.location = std::pair{lat, lon};
  e.wall_clock = clock;
  return e;
}

// Metres north of a point, as the clustering measures them.
double north(double lat, double metres) {
  // Longitude stays fixed in the tests, so the distance is purely north-south: 300 m adds about
  // 0.0027 degrees.
  return lat + metres / 110540.0;
}

TEST(Places, Clustering) {
  // An entry without a location founds no place, and asking for its place gives null rather than
  // an empty one.
  EXPECT_TRUE(cluster_places({{"a", CaptureEntry{}}}, 400).places.empty());
  EXPECT_EQ(cluster_places({{"a", CaptureEntry{}}}, 400).of_asset("a"), nullptr);

  auto near = cluster_places({{"a", at(35, 135, 1)}, {"b", at(north(35, 300), 135, 2)}}, 400);
  ASSERT_EQ(near.places.size(), 1u);
  EXPECT_EQ(near.places[0].id, "p1");
  EXPECT_EQ(near.places[0].count, 2u);
  // A place sits at the mean of its members, here 150 m north of "a", not at the point that
  // founded it.
  EXPECT_DOUBLE_EQ(near.places[0].lat, (35 + north(35, 300)) / 2);
  EXPECT_EQ(near.of_asset("b")->id, "p1");
  EXPECT_EQ(cluster_places({{"a", at(35, 135, 1)}, {"b", at(north(35, 500), 135, 2)}}, 400).places.size(), 2u);

  // A point between two clusters joins the nearer; at equal distance the older one.
  auto between = cluster_places({{"a", at(35, 135, 1)}, {"b", at(north(35, 700), 135, 2)},
                                 {"c", at(north(35, 300), 135, 3)}},
                                400);
  // "c" is 300 m from "a" and 400 m from "b"; in the tie below it is 300 m from both, and "a" wins
  // by its earlier clock.
  EXPECT_EQ(between.by_asset.at("c"), between.by_asset.at("a"));
  auto tie = cluster_places({{"a", at(35, 135, 1)}, {"b", at(north(35, 600), 135, 2)},
                             {"c", at(north(35, 300), 135, 3)}},
                            400);
  EXPECT_EQ(tie.by_asset.at("c"), tie.by_asset.at("a"));

  // Order: bigger places first; equal sizes by latitude. Assets without a clock come last, by id.
  auto ordered = cluster_places({{"n1", at(40, 10, 1)}, {"n2", at(40, 10, 2)}, {"n3", at(40, 10, 3)},
                                 {"s1", at(30, 10, 4)}, {"s2", at(30, 10, 5)}, {"s3", at(30, 10, 6)},
                                 {"z", at(50, 10)}},
                                400);
  ASSERT_EQ(ordered.places.size(), 3u);
  // Ids follow the final order, not the capture order: both groups hold three assets, so latitude
  // 30 becomes "p1" although latitude 40 was captured first.
  EXPECT_EQ(ordered.by_asset.at("s1"), "p1");
  EXPECT_EQ(ordered.by_asset.at("n1"), "p2");
  EXPECT_EQ(ordered.by_asset.at("z"), "p3");
  // Without clocks, asset-id order decides who founds a cluster: "a" first, so "b" (350 m from "a",
  // 450 m from "c") joins it, and "c" starts its own.
  auto unclocked = cluster_places({{"c", at(north(35, 800), 135)}, {"a", at(35, 135)}, {"b", at(north(35, 350), 135)}}, 400);
  EXPECT_EQ(unclocked.by_asset.at("b"), unclocked.by_asset.at("a"));
  // "c" stays outside the 400 m radius either way: it is 800 m from "a" and 625 m from the mean of
  // "a" and "b".
  EXPECT_NE(unclocked.by_asset.at("c"), unclocked.by_asset.at("a"));
}

TEST(Places, ParseReplies) {
  struct Case {
    std::string reply;
    std::string expected;  // "name|area", "none", or the error message
  };
  // Flattens the three outcomes into one string: a failure, a valid reply with nothing usable, and
  // a result in which "-" marks a missing name or area.
  auto show = [](const zo_contracts::Result<std::optional<Found>>& r) -> std::string {
    if (!r) return r.error().code + " " + r.error().message;
    if (!*r) return "none";
    return (*r)->name.value_or("-") + "|" + (*r)->area.value_or("-");
  };
  // A blank "name:zh" is passed over for "name:zh-Hans", a city equal to its state is written
  // once, a road's name is dropped while its area stays, and names are trimmed. A reply with an
  // "error" member is a valid "none"; only text that isn't JSON fails.
  const Case cases[] = {
      {R"({"error":"Unable to geocode"})", "none"},
      {R"({"category":"tourism","name":"Kinkaku","namedetails":{"name:zh":"  ","name:zh-Hans":"金阁寺"},"address":{"city":"Kyoto","state":"Kyoto"}})",
       "金阁寺|Kyoto"},
      {R"({"category":"highway","name":"Route 1","address":{"town":"Kamakura","state":"Kanagawa"}})", "-|Kamakura, Kanagawa"},
      {R"({"category":"place","name":" Shibuya ","address":{"state":"Tokyo"}})", "Shibuya|Tokyo"},
      {R"({"category":"building","address":{}})", "none"},
      {"<html>502</html>", "geocode_failed 地名查询的回复无法读取：expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(show(parse_nominatim(c.reply)), c.expected);
  }
}

TEST(Places, TextsOfKeysAndCoordinates) {
  // Keys round to three decimals, so points within roughly 100 m can share one cached answer.
  EXPECT_EQ(location_key(35.01249, -135.7686), "35.012,-135.769");
  EXPECT_EQ(coordinate_text(35.5), "35.5");
  // Default stream formatting would give -1e-07; the text has to stay in plain decimals because it
  // goes into the request's query.
  EXPECT_EQ(coordinate_text(-0.0000001), "-0.0000001");
  EXPECT_EQ(coordinate_text(139.0), "139");
}

// A geocoder that answers from a script and counts its calls.
struct Scripted : Geocoder {
  // Needs one entry for every expected call, since front() on an empty deque is undefined. The
  // coordinates are ignored, so only call order picks the answer.
  std::deque<zo_contracts::Result<std::optional<Found>>> answers;
  int calls = 0;
  zo_contracts::Result<std::optional<Found>> lookup(double, double) override {
    ++calls;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

TEST(Places, NamingStopsAfterThreeFailuresAndBorrowsNearbyAreas) {
  std::vector<Place> places;
  for (int i = 0; i < 6; ++i) places.push_back({fmt::format("p{}", i + 1), {}, {}, 10.0 + i, 20.0, 1});
  PlaceNames cache;
  // This is the key of the sixth place, at latitude 10 + 5.
  cache.answers[location_key(15, 20)] = Found{"cached", std::nullopt};
  Scripted geo;
  auto fail = std::unexpected(zo_contracts::ToolError("geocode_failed", "x"));
  // "p1" gets "A", "p2" to "p4" use up the three failures, "p5" is never asked, and "p6" still
  // takes its cached answer. That makes four calls for six places.
  geo.answers = {std::optional<Found>(Found{std::nullopt, "A"}), fail, fail, fail};
  NamingStats s = name_places(places, geo, cache, 150, std::chrono::nanoseconds(0));
  EXPECT_EQ(geo.calls, 4);
  EXPECT_EQ(s, (NamingStats{6, 4, 1, 3, 2, 0}));
  EXPECT_EQ(places[0].area, "A");
  EXPECT_EQ(places[5].name, "cached");

  // 2.9 km from an area borrows it; 3.1 km does not.
  std::vector<Place> two = {{"p1", {}, "Town", 35, 135, 1}, {"p2", {}, {}, north(35, 2900), 135, 1},
                            {"p3", {}, {}, north(35, -3100), 135, 1}};
  // All three points round to different keys (35.000, 35.026 and 34.972), hence three cached
  // answers. An empty answer leaves the "Town" that "p1" already had, so "p2" can borrow it.
  PlaceNames none;
  Scripted silent;
  silent.answers = {std::optional<Found>(), std::optional<Found>(), std::optional<Found>()};
  NamingStats s2 = name_places(two, silent, none, 150, std::chrono::nanoseconds(0));
  EXPECT_EQ(two[1].area, "Town");
  EXPECT_FALSE(two[2].area);
  EXPECT_EQ(s2.nearby, 1u);
  EXPECT_EQ(none.answers.size(), 3u);  // "no answer" is cached too
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 with canned replies; "" closes without one.
class FakeService {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. Listening starts
  // before the thread does, so a client may connect as soon as the constructor returns.
  explicit FakeService(std::deque<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down makes the blocked accept fail, which ends serve(). The join must
    // come before the members go, because the thread uses them and destroying a joinable
    // std::thread terminates the program.
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a client that closes early leaves a
      // partial request.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        // The request is recorded before its reply is sent, so a client that has its answer can
        // already find the request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
        // Once the script runs out, the reply stays empty and the connection closes unanswered,
        // just as for a scripted "".
        if (!replies_.empty()) reply = replies_.front(), replies_.pop_front();
      }
      if (!reply.empty()) {
        // The first character picks the status: a JSON object goes out as 200, other text as 502.
        std::string status = reply.starts_with("{") ? "200 OK" : "502 Bad Gateway";
        std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        (void)!::write(c, resp.data(), resp.size());
      }
      ::close(c);
    }
  }
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
};

TEST(Places, CurlGeocoderAgainstALocalService) {
  FakeService svc({R"({"category":"tourism","name":"Tower","address":{"city":"Tokyo","state":"Tokyo"}})",
                   "bad gateway", ""});
  // The trailing slash must not double up: the request checked below starts with "/reverse".
  auto geo = NominatimCurl::make(svc.base() + "/");
  ASSERT_TRUE(geo) << geo.error().to_string();
  auto a = geo->lookup(35.6586, 139.7454);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ((*a)->name, "Tower");
  EXPECT_EQ((*a)->area, "Tokyo");
  // The 502 body still reaches the parser, so the error is about unreadable JSON, not the status.
  auto b = geo->lookup(1, 2);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "地名查询的回复无法读取：expected value at line 1 column 1");
  // Curl's exit code 52 means the server closed without replying.
  auto c = geo->lookup(1, 2);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("地名查询失败：curl: (52)")) << c.error().message;
  auto reqs = svc.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0],
            "GET /reverse?lat=35.6586&lon=139.7454&format=jsonv2&zoom=18&addressdetails=1&namedetails=1&"
            "accept-language=zh-CN%2cen HTTP/1.1");
}

TEST(Places, BuildUsesAndKeepsTheCache) {
  zo_test::TempDir dir;
  fs::path cache = dir.path / "places" / "names.json";
  // The places lie a degree apart and hold one asset each, so they sort by latitude and "a"
  // receives the first reply.
  std::map<std::string, CaptureEntry> captures = {{"a", at(35, 135, 1)}, {"b", at(36, 135, 2)}};
  {
    FakeService svc({R"({"category":"place","name":"A","address":{"city":"X"}})", R"({"error":"none"})"});
    auto geo = *NominatimCurl::make(svc.base());
    auto built = build_places(captures, geo, cache);
    EXPECT_EQ(built.stats.lookups, 2u);
    EXPECT_EQ(built.map.of_asset("a")->name, "A");
    EXPECT_FALSE(built.map.of_asset("b")->name);
  }
  std::ifstream in(cache);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the file format: rounded keys, and null for a place that was looked up without a result.
  EXPECT_EQ(text, "{\n  \"answers\": {\n    \"35.000,135.000\": {\n      \"name\": \"A\",\n      \"area\": \"X\"\n    },\n"
                  "    \"36.000,135.000\": null\n  }\n}");
  // The second pass asks nothing: both keys, the empty answer included, are cached.
  FakeService svc2({});
  // The script is empty, so a lookup here would fail and also show up in requests().
  auto geo2 = *NominatimCurl::make(svc2.base());
  auto again = build_places(captures, geo2, cache);
  EXPECT_EQ(again.stats.lookups, 0u);
  EXPECT_EQ(again.stats.cached, 2u);
  EXPECT_TRUE(svc2.requests().empty());
  // A damaged cache starts empty and is written afresh.
  std::ofstream(cache) << "{\"answers\":";
  // The temporary stream closes at the end of its statement, so load() sees the truncated JSON on
  // disk.
  EXPECT_TRUE(PlaceNames::load(cache).answers.empty());
}

TEST(Places, GeocoderAddressMustNotLeakCoordinates) {
  for (const char* ok : {"https://nominatim.openstreetmap.org", "http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(NominatimCurl::make(ok));
  }
  for (const char* bad : {"http://nominatim.openstreetmap.org", "http://127.0.0.1.evil.com", "ftp://x", "file:///etc", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NominatimCurl::make(bad).error().code, "geocode_failed");
  }
}

}  // namespace
