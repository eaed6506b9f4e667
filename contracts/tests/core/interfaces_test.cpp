#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/project_store.hpp"

// Test doubles: the interfaces can be implemented and used through the shapes callers rely on.
namespace {
using namespace zo_contracts;
namespace fs = std::filesystem;

// The interface methods are const, even those that write, so the map and its mutex are mutable.
// Each method takes the lock for its whole body.
class MemoryStore final : public ProjectStore {
 public:
  Result<Project> create(CreateProject request) const override {
    std::lock_guard lock(mutex_);
    // Ids follow the map size, giving "p1" for the first project and "p2" for the second. They
    // stay unique because nothing here erases an entry; adding removal would let an id come round
    // again.
    Project p{.id = "p" + std::to_string(projects_.size() + 1), .name = request.name};
    p.timeline = Timeline{.project_id = p.id, .output = request.output};
    // The map keeps its own copy, so a project returned to a caller does not change when later
    // saves alter the stored one.
    projects_[p.id] = p;
    return p;
  }
  Result<Project> load(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = projects_.find(std::string(id));
    if (it == projects_.end()) return std::unexpected(ToolError("not_found", "记录不存在"));
    return it->second;
  }
  Result<Project> save_timeline(std::string_view id, Timeline timeline) const override {
    std::lock_guard lock(mutex_);
    auto it = projects_.find(std::string(id));
    if (it == projects_.end()) return std::unexpected(ToolError("not_found", "记录不存在"));
    // The comparison and the update below share one lock. Releasing it between them would let two
    // callers holding the same version both pass, and the second would overwrite the first.
    if (timeline.version != it->second.timeline.version)
      return std::unexpected(ToolError("version_conflict", "时间线已更新，请重新加载后再编辑"));
    // The store advances the version, not the caller: a timeline saved with version 0 is stored
    // and returned with version 1, and a second save still carrying 0 is refused.
    ++timeline.version;
    it->second.timeline = std::move(timeline);
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, Project> projects_;
};

class FakeBackend final : public MediaBackend {
 public:
  Result<MediaInfo> probe(const fs::path&) const override { return MediaInfo{.duration_us = 1000, .video_codec = "h264"}; }
  // Builds on probe, so an error there would be passed on unchanged. The capture location is not
  // set, which the test later reads as absent.
  Result<CaptureProbe> probe_capture(const fs::path& file) const override {
    return CaptureProbe{.info = ZO_TRY(probe(file)), .capture_time = 1700000000};
  }
  Result<void> thumbnail(const fs::path&, const fs::path&) const override { return {}; }
  Result<std::vector<FrameSample>> sample_frames(const MediaAsset& asset, const SampleRequest& request,
                                                 const fs::path& folder, const ProgressSink&) const override {
    // One frame stands for the whole request. Its requested and actual times are both the start of
    // the range, and its path is built from the folder, so "/f" gives "/f/0.jpg".
    return std::vector<FrameSample>{{asset.id, request.start_us, request.start_us, (folder / "0.jpg").string(), 1, 1}};
  }
  Result<ProxyReference> create_proxy(const MediaAsset& asset, const fs::path& target,
                                      const ProgressSink&) const override {
    return ProxyReference{target.string(), 0, asset.info.duration_us};
  }
  Result<void> trim(const MediaAsset&, const Clip&, const RenderProfile&, const fs::path&,
                    const ProgressSink&) const override {
    return {};
  }
  Result<void> assemble_video(const std::vector<VideoSegment>& segments, const RenderProfile&, const fs::path&,
                              const ProgressSink&) const override {
    if (segments.empty()) return std::unexpected(ToolError("empty_timeline", "时间线没有镜头"));
    return {};
  }
  Result<void> mix_bgm(const fs::path&, const fs::path&, const bgm::BgmClip&, bool, const fs::path&,
                       const ProgressSink&) const override {
    return {};
  }
  Result<void> render_bgm(const fs::path&, const bgm::BgmClip&, std::int64_t duration_us, const fs::path&) const override {
    if (duration_us <= 0) return std::unexpected(ToolError("invalid_duration", "背景音乐长度必须为正"));
    return {};
  }
  Result<void> check_bgm_format(const fs::path&) const override { return {}; }
};

class PathLocator final : public MediaLocator {
 public:
  Result<fs::path> locate(const MediaAsset& asset) const override {
    if (asset.source_path.empty()) return std::unexpected(ToolError("source_missing", "原片不存在，请恢复原片位置"));
    return fs::path(asset.source_path);
  }
};

// A caller written against the store as callers are: a const reference.
Result<std::uint32_t> bump(const ProjectStore& store, std::string_view id) {
  // A failed load returns from here with its own error, which is how an unknown id surfaces from
  // this function as "not_found".
  Project p = ZO_TRY(store.load(id));
  Project saved = ZO_TRY(store.save_timeline(id, p.timeline));
  return saved.timeline.version;
}

TEST(Interfaces, StoreCallers) {
  MemoryStore store;
  auto p = store.create({"x", {2, 2, {1, 1}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(*bump(store, p->id), 1u);
  EXPECT_EQ(*bump(store, p->id), 2u);
  // The project in p was copied at creation and still carries version 0, while two bumps have
  // moved the stored timeline to 2, so this save must be refused.
  auto stale = store.save_timeline(p->id, p->timeline);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "version_conflict");
  EXPECT_EQ(bump(store, "nope").error().code, "not_found");
}

TEST(Interfaces, SharedBackendAndLocator) {
  std::shared_ptr<const MediaBackend> backend = std::make_shared<FakeBackend>();
  auto capture = backend->probe_capture("/x.mov");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->capture_time, 1700000000);
  EXPECT_FALSE(capture->location);
  MediaAsset asset{.id = "a", .source_path = "/x.mov"};
  EXPECT_EQ(backend->sample_frames(asset, SampleRequest{}, "/f")->at(0).image_path, "/f/0.jpg");
  EXPECT_EQ(backend->assemble_video({}, {}, "/o.mp4").error().code, "empty_timeline");
  // One segment is enough to get past the empty check; neither path has to exist, since the fake
  // opens nothing.
  EXPECT_TRUE(backend->assemble_video({{"/s.mp4", 1000}}, {}, "/o.mp4"));
  EXPECT_EQ(backend->render_bgm("/s.wav", {}, 0, "/o.wav").error().code, "invalid_duration");

  std::shared_ptr<MediaLocator> locator = std::make_shared<PathLocator>();
  EXPECT_EQ(*locator->locate(asset), fs::path("/x.mov"));
  EXPECT_EQ(locator->locate(MediaAsset{}).error().code, "source_missing");
}

}  // namespace
