// The opening message of a first-generation planning run.

#include "zo_creative_agent/first/opening.hpp"
#include "zo_creative_tools/brief_ext.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/visual/vocabulary.hpp"
#include "zo_creative_agent/clock_text.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent {

namespace creative = zo_contracts::creative;
namespace bgm = zo_contracts::bgm;
using zo_contracts::text::trim_white_space;

namespace {

// The notice in music_text spells out the number 80 itself, so the two have to change together.
constexpr std::size_t kListedCues = 80;

// Anything other than landscape is labelled portrait; other_orientation splits the same way, so
// the two stay opposites.
std::string_view aspect_label(creative::AspectChoice aspect) {
  return aspect == creative::AspectChoice::landscape ? "横屏（landscape）" : "竖屏（portrait）";
}

std::string_view other_orientation(creative::AspectChoice aspect) {
  return aspect == creative::AspectChoice::landscape ? "竖屏" : "横屏";
}

// Microseconds to seconds: 1500000 gives 1.5.
double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// A record that fails to serialise becomes an empty string, so the message is still built, just
// without that record.
template <class T>
std::string compact(const T& record) {
  return zo_contracts::to_json(record).value_or(std::string());
}

// Builds the music section of the opening message: title and length, topics, local analysis,
// lyrics, the length rule, cue rules and the tone request. Values that are absent either drop
// their line or are replaced by a sentence saying that the user gave none.
std::string music_text(const bgm::BriefBgm& music) {
  std::string out;
  // The range length is the film length. A range whose end lies before its start is clamped to
  // zero instead of giving a negative time; in 10 s and out 40 s gives 30 s. The same text is
  // reused in the length rule below, so both places quote one figure.
  const std::string range = clock_text(std::max<std::int64_t>(zo_contracts::saturating_sub(music.out_us, music.in_us), 0));
  out += fmt::format("\n背景音乐：《{}》，成片使用其中 {} 的区间，成片时长就是这个区间的长度。\n", music.title, range);
  // Topics set only the mood of the music. The text warns the model not to treat them as places
  // visited, since scenes may come only from the material overview.
  if (!music.topics.empty()) {
    out += fmt::format(
        "用户随链接给出的话题（只用来定音乐的调性：气质、冷暖、节奏感；它不是这趟旅行去过的地方，也不是成片里一定有的画面，"
        "标题、各段目的和画面需求只能写素材概览里确有的内容）：{}\n",
        fmt::join(music.topics, "、"));
  } else {
    out += "用户没有给出主题。可以用联网搜索的手段查这首音乐的调性和风格；如果你没有联网搜索的能力，就按本机数据和歌词自行判断，"
           "不要报错。\n";
  }
  // Tempo and brightness are gathered first so that the analysis line is left out when both are
  // absent.
  std::vector<std::string> notes;
  if (music.bpm) notes.push_back(fmt::format("速度约 {:.0f} BPM", *music.bpm));
  // A non-empty value other than "bright" or "dark" reads as neutral.
  if (!music.brightness.empty())
    notes.push_back(fmt::format("音色{}", music.brightness == "bright" ? "偏亮" : music.brightness == "dark" ? "偏暗" : "中性"));
  if (!notes.empty()) out += fmt::format("本机分析：{}。\n", fmt::join(notes, "，"));
  if (!music.energy.empty()) {
    std::vector<std::string> items;
    for (const bgm::EnergySection& s : music.energy) {
      // Levels other than "low" and "high" are shown as medium.
      std::string_view level = s.level == "low" ? "弱" : s.level == "high" ? "强" : "中";
      items.push_back(fmt::format("{}–{} {}", clock_text(s.start_us), clock_text(s.end_us), level));
    }
    out += fmt::format("响度分段（相对本曲）：{}。\n", fmt::join(items, "；"));
  }
  // Three cases: no lyrics, plain lyrics listed in order without times, and any other format,
  // where each line carries its start and end.
  if (!music.lyrics) {
    out += "用户没有提供歌词。\n";
  } else if (music.lyrics->format == bgm::LyricsFormat::plain) {
    out += "歌词（没有时间，按顺序）：\n";
    for (const bgm::LyricLine& line : music.lyrics->lines) out += fmt::format("{}\n", line.text);
  } else {
    out += "歌词（时间是相对成片开头的位置）：\n";
    for (const bgm::LyricLine& line : music.lyrics->lines)
      out += fmt::format("[{}–{}] {}\n", clock_text(line.start_us), clock_text(line.end_us), line.text);
  }
  out += fmt::format(
      "成片所有镜头的总时长要接近这个区间的长度（{}）：这是需要满足的硬条件，请在提交每段前累加核对。镜头数由总长和每个镜头的长度"
      "决定（风格的目标镜头长度只是参考），镜头多了就相应缩短镜头，不要让总长超出。系统落轨时会把总长强制调到区间长度（镜头按同一"
      "比例缩短或拉长，镜头太多时去掉最后几个），调得越多镜头越偏离风格的要求。\n",
      range);
  if (music.plan_on_cues) {
    // These are the cues left by usable() at the kCueSpacingUs spacing, not the raw list. The
    // count printed below is the full size of this list: with 95 cues the text says 95, adds that
    // only the first 80 are listed, and lists 80.
    const std::vector<std::int64_t> cues = zo_bgm::usable(music, zo_bgm::kCueSpacingUs);
    std::string_view word = music.cue_kind == bgm::CueKind::beats ? "节拍点" : "重音点";
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < cues.size() && i < kListedCues; ++i) listed.push_back(clock_text(cues[i]));
    out += fmt::format(
        "用户选择了基于音频卡点规划（{}），这是硬约束：成片里每个镜头切换都要落在卡点上。系统会把间隔过短（约 1.5 秒以内）的卡点"
        "抽稀，并在落轨时把每个切点吸附到最近的卡点、把整段成片对齐到区间终点，所以你要做的是让每个镜头的长度接近相邻卡点之间的"
        "间隔，并让各段时长之和等于区间长度。风格里的镜头最短、最长、目标长度在这种情况下只是参考，镜头长短以卡点间隔为准，不必为"
        "了风格的数字去凑；需要更多镜头、更快的节奏时，直接缩短镜头、让相邻卡点各切一次。",
        word);
    out += fmt::format("参考卡点（约 1.5 秒以上的间隔，共 {} 个{}）：{}\n", cues.size(),
                       cues.size() > kListedCues ? "，只列前 80 个" : "", fmt::join(listed, "、"));
  } else {
    out += "用户没有选择基于卡点规划：切点不受音乐约束，只按音乐的调性和歌词的意境规划主题和画面。\n";
  }
  out += "提交脚本时必须写 tone：description 写这首音乐的调性，source 写 user_topic（采用了用户给的话题）、model_search"
         "（你联网查到的）或 local（只凭本机数据和歌词），references 写联网查到的来源（没有就留空）；有歌词时 lyrics_imagery "
         "写歌词的意境，以及哪几段画面在呼应它。\n";
  return out;
}

// Appended by opening_message when there is new feedback or at least one active earlier
// requirement. It tells the model how ids carry over, so that merged or replaced requirements stay
// traceable.
constexpr std::string_view kIntegrate =
    "\n提交脚本时，把之前的需求和用户本轮的新意见整合起来：\n"
    "1. requirements 写整合后的完整需求列表（仍然有效的旧需求和本轮的新意见都在里面），每条写 text（需求本身，用用户的话概括）"
    "和 edit_plan（这一版怎样落实它）。\n"
    "2. 沿用的旧需求保留原来的 id，新提出的需求 id 写 new；几条需求合并成一条时，把被合并的 id 写进 merged_from。"
    "新意见和旧需求冲突时以新意见为准，但任何一条旧需求都不能无声地消失。\n"
    "3. affected_beats 列出需要重新挑选素材的段落 id：整片都要重做时写 [\"all\"]，没有变化时写 []。\n"
    "4. requirements_note 说明这一次怎样整合了需求，revision_summary 用一句话概括这一版改了什么。\n"
    "最后，每一段的每个镜头位都要按这些需求来填素材，不要只改了脚本的文字却沿用不符合需求的素材。\n";

// Closing instruction for runs where the model still has to write the script; runs with a fixed
// script end with fill_only_text instead.
constexpr std::string_view kToolOrder =
    "\n\n请先调用 get_overview 看整体（每天的天气、地点线索、高光和小事件），再调用 list_catalog 取得窗口编号，确定场景类型并读取"
    "指南，调用 list_styles 按用户需求选一个风格，写好脚本后调用 submit_script，再按段调用 submit_fill（每段按风格给出多个镜头位，"
    "用 slot 0、1、2… 编号）。";

// Closing instruction when the script is already settled. It gives the script as JSON, names the
// beats still lacking material, then adds cut lengths and style guidance where the script has
// them.
std::string fill_only_text(const AgentInput& input, const creative::CreativeScript& script,
                           std::span<const StyleDef> styles) {
  // Beats covered by input.kept_fills are left out, so the model is asked only for the rest.
  const std::vector<std::string> to_fill = zo_creative_tools::CreativeScriptExt::beats_without_fill(script, input.kept_fills);
  std::string out = fmt::format(
      "\n\n{}：\n{}\n只需为这些段填素材并调用 submit_fill：{}。其他段已有素材。",
      input.resumed ? "上一次规划因为轮数或被退回次数用完而中断，它已通过的脚本和各段素材保存了下来，不要再提交脚本"
                    : "用户已经修改并确定了脚本，不要再提交脚本",
      compact(script), fmt::join(to_fill, "、"));
  // Target lengths are listed just for the beats to fill. An id with no matching beat in the
  // script is skipped in this list.
  if (script.cut_plan) {
    std::vector<std::string> targets;
    for (const std::string& id : to_fill)
      if (const creative::ScriptBeat* beat = zo_creative_tools::CreativeScriptExt::beat(script, id))
        targets.push_back(fmt::format("{}：目标 {:.1f} 秒", id, seconds(beat->target_duration_us)));
    out += fmt::format(
        "\n\n这份脚本的剪辑规格（cut_plan）：每个镜头 {:.1f}–{:.1f} 秒；各段推荐项的时长合计要接近该段目标时长。每段用几个镜头由你按"
        "素材定，系统逐段核对时长，不符的段会退回并告诉你差多少。要填的段：{}。",
        seconds(script.cut_plan->shot_min_us), seconds(script.cut_plan->shot_max_us), fmt::join(targets, "；"));
  }
  if (script.style) {
    // A style id that is not among the known styles adds no guidance at all, and no error.
    auto style = std::ranges::find(styles, script.style->id, &StyleDef::id);
    if (style != styles.end()) {
      // With a cut_plan its shot lengths take precedence and the style numbers are only a
      // reference; without one the model is pointed to style.params. Both variants include the
      // style's body.
      if (!script.cut_plan)
        out += fmt::format(
            "\n\n这份脚本用的风格是「{}」，数字以脚本里的 style.params 为参考（建议每个镜头位的推荐项落在 shot_min_us 到 shot_max_us "
            "之间；一段的镜头位数约等于该段目标时长除以 shot_target_us。这只是风格的建议，用户要求、音乐卡点和成片总时长优先）。风格指导："
            "\n{}",
            style->name, style->body);
      else
        out += fmt::format("\n\n这份脚本用的风格是「{}」，镜头的长短以上面的 cut_plan 为准，风格的数字只是参考。风格指导：\n{}",
                           style->name, style->body);
    }
  }
  return out;
}

}  // namespace

// Assembles the message in a fixed order: the user's wishes, earlier requirements and plan, an
// interrupted draft, history, the material available, the guide, and last the instruction on what
// to do next. Optional parts that are absent add nothing.
std::string opening_message(const AgentInput& input, const creative::PlanCatalog& catalog, const StoryGuide* guide,
                            std::span<const StyleDef> styles) {
  const creative::CreativeBrief& brief = input.brief;
  std::string out = fmt::format("用户的创作意图：{}\n", trim_white_space(brief.intent));
  if (brief.target_duration_us) out += fmt::format("目标成片时长：约 {:.0f} 秒\n", seconds(*brief.target_duration_us));
  if (brief.story_kind)
    out += fmt::format("用户指定的场景类型：{}（{}）\n", zo_creative_tools::StoryKindExt::label(*brief.story_kind),
                       zo_contracts::visual::name_of(*brief.story_kind));
  if (brief.aspect) {
    out += fmt::format("用户指定的画幅：{}\n", aspect_label(*brief.aspect));
    // The opposite orientation is named first, then the chosen one: for landscape, the text warns
    // about portrait material placed in a landscape film.
    out += fmt::format(
        "{}。{}素材放进{}成片会被裁切或留黑边：推荐项尽量只用画幅一致的素材，除非这个镜头位实在没有别的可用素材（这时 fit 写 "
        "weak，并在 reason 里说明）。\n",
        "素材目录里每份素材标了 orientation", other_orientation(*brief.aspect), aspect_label(*brief.aspect));
  }
  if (brief.audio_mode) out += fmt::format("用户指定的音频模式：{}\n", creative::audio_mode_label(*brief.audio_mode));
  // The optional has three states: unset writes nothing, while true and false each write their own
  // sentence.
  if (brief.allow_external_material)
    out += *brief.allow_external_material ? "用户允许在必要缺口处使用外部素材。\n" : "用户不希望使用外部素材。\n";
  if (brief.bgm) out += music_text(*brief.bgm);
  if (!brief.clarifications.empty()) {
    out += "用户对追问的回答：\n";
    for (const creative::Clarification& c : brief.clarifications)
      out += fmt::format("- 问：{} 答：{}\n", trim_white_space(c.question), trim_white_space(c.answer));
  }
  // Feedback that is empty after trimming counts as no feedback, both for this line and for the
  // kIntegrate test below.
  const std::string_view feedback = brief.feedback ? trim_white_space(*brief.feedback) : std::string_view();
  if (!feedback.empty()) out += fmt::format("用户对上一版方案的意见：{}\n", feedback);

  // Set by the first active requirement, so the heading appears once, and not at all when every
  // requirement is inactive.
  bool any_active = false;
  for (const creative::PlanRequirement& r : brief.requirements.value_or(std::vector<creative::PlanRequirement>{})) {
    if (!r.active) continue;
    if (!any_active) out += "\n上一版方案是按下面这些需求（已整合）编辑的：\n";
    any_active = true;
    out += fmt::format("- [{}] {}\n  编辑方案：{}\n", r.id, trim_white_space(r.text), trim_white_space(r.edit_plan));
  }
  if (any_active || !feedback.empty()) out += kIntegrate;

  if (input.previous_plan) {
    out += fmt::format("\n上一版脚本（不需要改的段落请保持同样的 id 和内容，系统会保留它们的素材）：\n{}\n",
                       compact(input.previous_plan->script));
    std::vector<std::string> items;
    for (const creative::BeatFill& fill : input.previous_plan->fills) {
      // A null pick means the fill has no recommended candidate; the slot is still listed, marked
      // as having no usable material. Entries read beat#slot, then asset/window.
      const creative::BeatCandidate* pick = zo_creative_tools::BeatFillExt::recommended_candidate(fill);
      items.push_back(pick ? fmt::format("{}#{}：{}/{}", fill.beat_id, fill.slot, pick->asset_id, pick->window_id)
                           : fmt::format("{}#{}：无可用素材", fill.beat_id, fill.slot));
    }
    out += fmt::format("上一版各段推荐的素材：{}\n", fmt::join(items, "；"));
  }
  // After an interrupted script stage the model gets back its last draft with the unresolved
  // problems, and may repair it or start again.
  if (input.draft) {
    out += fmt::format(
        "\n上一次规划在写脚本时被退回的次数用完而中断。你当时最后提交的脚本草稿，和它没有解决的问题如下；可以在它的基础上改好后重新"
        "提交，也可以重写：\n问题：{}\n草稿：{}\n",
        input.draft->problems, zo_contracts::json::write_value(input.draft->script).value_or(std::string()));
  }
  if (!zo_contracts::text::is_blank(input.history))
    out += fmt::format("\n本工程此前的创作记录（仅供参考）：\n{}\n", input.history);

  out += fmt::format("\n当前可用的已理解素材 {} 份；无法使用的素材 {} 份。", catalog.assets.size(), catalog.missing.size());
  // Unusable material is named with its reason, so the model can tell it apart from material that
  // does not exist.
  for (const creative::CatalogMissing& m : catalog.missing) out += fmt::format("\n- {}（{}）", m.name, m.reason);
  if (guide)
    out += fmt::format("\n\n场景指南与本工程辅助信息：\n{}",
                       zo_contracts::json::write_value(guide->to_json()).value_or(std::string()));
  // Exactly one of the two closings is used, which keeps a run with a fixed script from being told
  // to submit one.
  if (input.fixed_script) out += fill_only_text(input, *input.fixed_script, styles);
  else out += kToolOrder;
  return out;
}

}  // namespace zo_creative_agent
