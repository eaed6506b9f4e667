#include "zo_understanding/scene_vocabulary.hpp"

#include <array>
#include <span>

#include "zo_contracts/text.hpp"

namespace zo_understanding {

using namespace zo_contracts::visual;

namespace {

template <class E>
struct Word {
  std::string_view word;  // in token form
  E value;
};

// clang-format off
constexpr Word<Weather> kWeather[] = {
    {"clear", Weather::clear}, {"sunny", Weather::clear}, {"fine", Weather::clear}, {"blue_sky", Weather::clear},
    {"clear_sky", Weather::clear},
    {"partly_cloudy", Weather::partly_cloudy}, {"scattered_clouds", Weather::partly_cloudy},
    {"partly_sunny", Weather::partly_cloudy},
    {"overcast", Weather::overcast}, {"cloudy", Weather::overcast}, {"gray", Weather::overcast},
    {"grey", Weather::overcast}, {"gloomy", Weather::overcast},
    {"fog", Weather::fog}, {"foggy", Weather::fog}, {"mist", Weather::fog}, {"misty", Weather::fog},
    {"haze", Weather::fog}, {"hazy", Weather::fog}, {"cloud_sea", Weather::fog},
    {"rain", Weather::rain}, {"rainy", Weather::rain}, {"raining", Weather::rain}, {"drizzle", Weather::rain},
    {"wet", Weather::rain}, {"showers", Weather::rain},
    {"snow", Weather::snow}, {"snowy", Weather::snow}, {"snowing", Weather::snow},
};
constexpr std::span<const Word<Weather>> words(Weather) { return kWeather; }
constexpr Word<TimeOfDay> kTimeOfDay[] = {
    {"dawn", TimeOfDay::dawn}, {"sunrise", TimeOfDay::dawn}, {"early_morning", TimeOfDay::dawn},
    {"morning", TimeOfDay::morning},
    {"midday", TimeOfDay::midday}, {"noon", TimeOfDay::midday}, {"day", TimeOfDay::midday},
    {"daytime", TimeOfDay::midday},
    {"afternoon", TimeOfDay::afternoon},
    {"dusk", TimeOfDay::dusk}, {"sunset", TimeOfDay::dusk}, {"evening", TimeOfDay::dusk}, {"twilight", TimeOfDay::dusk},
    {"night", TimeOfDay::night}, {"nighttime", TimeOfDay::night}, {"late_night", TimeOfDay::night},
};
constexpr std::span<const Word<TimeOfDay>> words(TimeOfDay) { return kTimeOfDay; }
constexpr Word<Setting> kSetting[] = {
    {"outdoor", Setting::outdoor}, {"outdoors", Setting::outdoor}, {"outside", Setting::outdoor},
    {"indoor", Setting::indoor}, {"indoors", Setting::indoor}, {"inside", Setting::indoor},
    {"vehicle", Setting::vehicle}, {"car", Setting::vehicle}, {"cable_car", Setting::vehicle},
    {"train", Setting::vehicle}, {"bus", Setting::vehicle}, {"boat", Setting::vehicle},
    {"in_vehicle", Setting::vehicle},
    {"mixed", Setting::mixed}, {"both", Setting::mixed},
};
constexpr std::span<const Word<Setting>> words(Setting) { return kSetting; }
constexpr Word<PeoplePresence> kPeoplePresence[] = {
    {"none", PeoplePresence::none}, {"no_people", PeoplePresence::none}, {"nobody", PeoplePresence::none},
    {"empty", PeoplePresence::none},
    {"one", PeoplePresence::one}, {"single", PeoplePresence::one}, {"one_person", PeoplePresence::one},
    {"few", PeoplePresence::few}, {"some", PeoplePresence::few}, {"several", PeoplePresence::few},
    {"small_group", PeoplePresence::few},
    {"crowd", PeoplePresence::crowd}, {"crowded", PeoplePresence::crowd}, {"many", PeoplePresence::crowd},
    {"busy", PeoplePresence::crowd},
};
constexpr std::span<const Word<PeoplePresence>> words(PeoplePresence) { return kPeoplePresence; }
constexpr Word<CameraMove> kCameraMove[] = {
    {"still", CameraMove::still}, {"static", CameraMove::still}, {"fixed", CameraMove::still},
    {"tripod", CameraMove::still}, {"locked_off", CameraMove::still}, {"固定", CameraMove::still},
    {"静止", CameraMove::still},
    {"handheld", CameraMove::handheld}, {"hand_held", CameraMove::handheld}, {"shaky", CameraMove::handheld},
    {"手持", CameraMove::handheld},
    {"tracking", CameraMove::tracking}, {"follow", CameraMove::tracking}, {"following", CameraMove::tracking},
    {"steady", CameraMove::tracking}, {"walking", CameraMove::tracking}, {"gimbal", CameraMove::tracking},
    {"moving", CameraMove::tracking}, {"forward", CameraMove::tracking}, {"dolly", CameraMove::tracking},
    {"跟拍", CameraMove::tracking}, {"跟随", CameraMove::tracking},
    {"pan", CameraMove::pan}, {"panning", CameraMove::pan}, {"sweep", CameraMove::pan}, {"摇", CameraMove::pan},
    {"摇镜", CameraMove::pan}, {"横摇", CameraMove::pan},
    {"tilt", CameraMove::tilt}, {"tilting", CameraMove::tilt}, {"tilt_up", CameraMove::tilt},
    {"tilt_down", CameraMove::tilt}, {"俯仰", CameraMove::tilt}, {"上摇", CameraMove::tilt}, {"下摇", CameraMove::tilt},
    {"push_in", CameraMove::push_in}, {"push", CameraMove::push_in}, {"dolly_in", CameraMove::push_in},
    {"push_forward", CameraMove::push_in}, {"推", CameraMove::push_in}, {"推镜", CameraMove::push_in},
    {"推近", CameraMove::push_in},
    {"pull_out", CameraMove::pull_out}, {"pull_back", CameraMove::pull_out}, {"pull", CameraMove::pull_out},
    {"dolly_out", CameraMove::pull_out}, {"拉", CameraMove::pull_out}, {"拉镜", CameraMove::pull_out},
    {"拉远", CameraMove::pull_out},
    {"truck", CameraMove::truck}, {"trucking", CameraMove::truck}, {"slide", CameraMove::truck},
    {"lateral", CameraMove::truck}, {"crab", CameraMove::truck}, {"横移", CameraMove::truck}, {"移", CameraMove::truck},
    {"pedestal", CameraMove::pedestal}, {"crane", CameraMove::pedestal}, {"boom", CameraMove::pedestal},
    {"jib", CameraMove::pedestal}, {"rise", CameraMove::pedestal}, {"descend", CameraMove::pedestal},
    {"升降", CameraMove::pedestal}, {"升", CameraMove::pedestal}, {"降", CameraMove::pedestal},
    {"orbit", CameraMove::orbit}, {"arc", CameraMove::orbit}, {"circle", CameraMove::orbit}, {"环绕", CameraMove::orbit},
    {"zoom", CameraMove::zoom}, {"zoom_in", CameraMove::zoom}, {"zoom_out", CameraMove::zoom}, {"变焦", CameraMove::zoom},
    {"whip_pan", CameraMove::whip_pan}, {"whip", CameraMove::whip_pan}, {"swish_pan", CameraMove::whip_pan},
    {"甩", CameraMove::whip_pan}, {"甩镜", CameraMove::whip_pan},
    {"aerial", CameraMove::aerial}, {"drone", CameraMove::aerial}, {"flyover", CameraMove::aerial},
    {"fly_over", CameraMove::aerial}, {"航拍", CameraMove::aerial}, {"航拍飞行", CameraMove::aerial},
};
constexpr std::span<const Word<CameraMove>> words(CameraMove) { return kCameraMove; }
constexpr Word<ShotSize> kShotSize[] = {
    {"extreme_wide", ShotSize::extreme_wide}, {"extreme_long", ShotSize::extreme_wide},
    {"establishing", ShotSize::extreme_wide}, {"大远景", ShotSize::extreme_wide}, {"建立镜头", ShotSize::extreme_wide},
    {"wide", ShotSize::wide}, {"long", ShotSize::wide}, {"long_shot", ShotSize::wide}, {"wide_shot", ShotSize::wide},
    {"远景", ShotSize::wide},
    {"full", ShotSize::full}, {"full_shot", ShotSize::full}, {"full_body", ShotSize::full}, {"全景", ShotSize::full},
    {"medium", ShotSize::medium}, {"medium_shot", ShotSize::medium}, {"mid", ShotSize::medium},
    {"mid_shot", ShotSize::medium}, {"中景", ShotSize::medium},
    {"medium_close", ShotSize::medium_close}, {"medium_close_up", ShotSize::medium_close},
    {"bust", ShotSize::medium_close}, {"近景", ShotSize::medium_close},
    {"close_up", ShotSize::close_up}, {"closeup", ShotSize::close_up}, {"close", ShotSize::close_up},
    {"特写", ShotSize::close_up},
    {"extreme_close_up", ShotSize::extreme_close_up}, {"extreme_closeup", ShotSize::extreme_close_up},
    {"macro", ShotSize::extreme_close_up}, {"detail", ShotSize::extreme_close_up}, {"大特写", ShotSize::extreme_close_up},
};
constexpr std::span<const Word<ShotSize>> words(ShotSize) { return kShotSize; }
constexpr Word<CameraAngle> kCameraAngle[] = {
    {"eye_level", CameraAngle::eye_level}, {"eye", CameraAngle::eye_level}, {"level", CameraAngle::eye_level},
    {"平视", CameraAngle::eye_level},
    {"high", CameraAngle::high}, {"high_angle", CameraAngle::high}, {"looking_down", CameraAngle::high},
    {"俯拍", CameraAngle::high}, {"俯视", CameraAngle::high},
    {"low", CameraAngle::low}, {"low_angle", CameraAngle::low}, {"looking_up", CameraAngle::low},
    {"仰拍", CameraAngle::low}, {"仰视", CameraAngle::low},
    {"top_down", CameraAngle::top_down}, {"overhead", CameraAngle::top_down}, {"birds_eye", CameraAngle::top_down},
    {"bird's_eye", CameraAngle::top_down}, {"垂直俯拍", CameraAngle::top_down}, {"顶拍", CameraAngle::top_down},
    {"dutch", CameraAngle::dutch}, {"dutch_angle", CameraAngle::dutch}, {"tilted", CameraAngle::dutch},
    {"canted", CameraAngle::dutch}, {"倾斜", CameraAngle::dutch}, {"荷兰角", CameraAngle::dutch},
};
constexpr std::span<const Word<CameraAngle>> words(CameraAngle) { return kCameraAngle; }
constexpr Word<Subject> kSubject[] = {
    {"person", Subject::person}, {"people", Subject::person}, {"human", Subject::person}, {"portrait", Subject::person},
    {"人物", Subject::person}, {"人", Subject::person},
    {"crowd", Subject::crowd}, {"group", Subject::crowd}, {"人群", Subject::crowd},
    {"landscape", Subject::landscape}, {"scenery", Subject::landscape}, {"nature", Subject::landscape},
    {"view", Subject::landscape}, {"风景", Subject::landscape}, {"自然", Subject::landscape},
    {"architecture", Subject::architecture}, {"building", Subject::architecture}, {"buildings", Subject::architecture},
    {"street", Subject::architecture}, {"建筑", Subject::architecture},
    {"food", Subject::food}, {"dish", Subject::food}, {"drink", Subject::food}, {"美食", Subject::food},
    {"食物", Subject::food},
    {"animal", Subject::animal}, {"animals", Subject::animal}, {"pet", Subject::animal}, {"wildlife", Subject::animal},
    {"动物", Subject::animal},
    {"vehicle", Subject::vehicle}, {"car", Subject::vehicle}, {"train", Subject::vehicle}, {"boat", Subject::vehicle},
    {"交通工具", Subject::vehicle},
    {"object", Subject::object}, {"item", Subject::object}, {"thing", Subject::object}, {"物件", Subject::object},
    {"物品", Subject::object},
    {"text_sign", Subject::text_sign}, {"text", Subject::text_sign}, {"sign", Subject::text_sign},
    {"signage", Subject::text_sign}, {"文字标牌", Subject::text_sign}, {"标牌", Subject::text_sign},
    {"detail", Subject::detail}, {"texture", Subject::detail}, {"细节", Subject::detail},
};
constexpr std::span<const Word<Subject>> words(Subject) { return kSubject; }
constexpr Word<ShotFunction> kShotFunction[] = {
    {"establishing", ShotFunction::establishing}, {"establish", ShotFunction::establishing},
    {"opening", ShotFunction::establishing}, {"建立镜头", ShotFunction::establishing}, {"建立", ShotFunction::establishing},
    {"main", ShotFunction::main}, {"subject", ShotFunction::main}, {"hero", ShotFunction::main},
    {"主体镜头", ShotFunction::main}, {"主体", ShotFunction::main},
    {"insert", ShotFunction::insert}, {"cutaway", ShotFunction::insert}, {"b_roll", ShotFunction::insert},
    {"broll", ShotFunction::insert}, {"detail", ShotFunction::insert}, {"empty", ShotFunction::insert},
    {"空镜", ShotFunction::insert}, {"细节插入", ShotFunction::insert},
    {"transition", ShotFunction::transition}, {"bridge", ShotFunction::transition}, {"过渡", ShotFunction::transition},
    {"closing", ShotFunction::closing}, {"ending", ShotFunction::closing}, {"outro", ShotFunction::closing},
    {"收尾", ShotFunction::closing}, {"收尾情绪", ShotFunction::closing},
};
constexpr std::span<const Word<ShotFunction>> words(ShotFunction) { return kShotFunction; }
constexpr Word<LightDirection> kLightDirection[] = {
    {"front", LightDirection::front}, {"frontal", LightDirection::front}, {"front_light", LightDirection::front},
    {"顺光", LightDirection::front},
    {"side", LightDirection::side}, {"side_light", LightDirection::side}, {"侧光", LightDirection::side},
    {"back", LightDirection::back}, {"backlight", LightDirection::back}, {"backlit", LightDirection::back},
    {"back_light", LightDirection::back}, {"逆光", LightDirection::back},
    {"top", LightDirection::top}, {"overhead", LightDirection::top}, {"top_light", LightDirection::top},
    {"顶光", LightDirection::top},
};
constexpr std::span<const Word<LightDirection>> words(LightDirection) { return kLightDirection; }
constexpr Word<LightQuality> kLightQuality[] = {
    {"soft", LightQuality::soft}, {"diffuse", LightQuality::soft}, {"diffused", LightQuality::soft},
    {"柔光", LightQuality::soft}, {"柔", LightQuality::soft},
    {"hard", LightQuality::hard}, {"harsh", LightQuality::hard}, {"direct", LightQuality::hard},
    {"硬光", LightQuality::hard}, {"硬", LightQuality::hard},
};
constexpr std::span<const Word<LightQuality>> words(LightQuality) { return kLightQuality; }
constexpr Word<LightLook> kLightLook[] = {
    {"golden_hour", LightLook::golden_hour}, {"golden", LightLook::golden_hour}, {"黄金时刻", LightLook::golden_hour},
    {"blue_hour", LightLook::blue_hour}, {"blue", LightLook::blue_hour}, {"蓝调", LightLook::blue_hour},
    {"silhouette", LightLook::silhouette}, {"剪影", LightLook::silhouette},
    {"night_lights", LightLook::night_lights}, {"night", LightLook::night_lights},
    {"city_lights", LightLook::night_lights}, {"neon", LightLook::night_lights}, {"夜景灯光", LightLook::night_lights},
    {"flat_overcast", LightLook::flat_overcast}, {"flat", LightLook::flat_overcast},
    {"overcast", LightLook::flat_overcast}, {"阴天平光", LightLook::flat_overcast},
    {"ordinary", LightLook::ordinary}, {"normal", LightLook::ordinary}, {"daylight", LightLook::ordinary},
    {"none", LightLook::ordinary}, {"普通", LightLook::ordinary},
};
constexpr std::span<const Word<LightLook>> words(LightLook) { return kLightLook; }
constexpr Word<Mood> kMood[] = {
    {"calm", Mood::calm}, {"peaceful", Mood::calm}, {"serene", Mood::calm}, {"quiet", Mood::calm}, {"平静", Mood::calm},
    {"joyful", Mood::joyful}, {"happy", Mood::joyful}, {"cheerful", Mood::joyful}, {"欢快", Mood::joyful},
    {"energetic", Mood::energetic}, {"lively", Mood::energetic}, {"dynamic", Mood::energetic}, {"活力", Mood::energetic},
    {"romantic", Mood::romantic}, {"浪漫", Mood::romantic},
    {"epic", Mood::epic}, {"grand", Mood::epic}, {"majestic", Mood::epic}, {"壮阔", Mood::epic},
    {"nostalgic", Mood::nostalgic}, {"怀旧", Mood::nostalgic},
    {"mysterious", Mood::mysterious}, {"mystical", Mood::mysterious}, {"神秘", Mood::mysterious},
    {"tense", Mood::tense}, {"tension", Mood::tense}, {"紧张", Mood::tense},
    {"warm", Mood::warm}, {"cozy", Mood::warm}, {"温馨", Mood::warm},
    {"playful", Mood::playful}, {"fun", Mood::playful}, {"funny", Mood::playful}, {"趣味", Mood::playful},
    {"solemn", Mood::solemn}, {"serious", Mood::solemn}, {"庄重", Mood::solemn},
};
constexpr std::span<const Word<Mood>> words(Mood) { return kMood; }
constexpr Word<Composition> kComposition[] = {
    {"centered", Composition::centered}, {"center", Composition::centered}, {"central", Composition::centered},
    {"居中", Composition::centered},
    {"rule_of_thirds", Composition::rule_of_thirds}, {"thirds", Composition::rule_of_thirds},
    {"三分", Composition::rule_of_thirds},
    {"symmetric", Composition::symmetric}, {"symmetrical", Composition::symmetric},
    {"symmetry", Composition::symmetric}, {"对称", Composition::symmetric},
    {"leading_lines", Composition::leading_lines}, {"leading_line", Composition::leading_lines},
    {"引导线", Composition::leading_lines},
    {"frame_in_frame", Composition::frame_in_frame}, {"framing", Composition::frame_in_frame},
    {"natural_frame", Composition::frame_in_frame}, {"框中框", Composition::frame_in_frame},
    {"foreground_layers", Composition::foreground_layers}, {"foreground", Composition::foreground_layers},
    {"layers", Composition::foreground_layers}, {"layered", Composition::foreground_layers},
    {"前景层次", Composition::foreground_layers},
    {"negative_space", Composition::negative_space}, {"minimal", Composition::negative_space},
    {"留白", Composition::negative_space},
};
constexpr std::span<const Word<Composition>> words(Composition) { return kComposition; }
constexpr Word<DepthOfField> kDepthOfField[] = {
    {"shallow", DepthOfField::shallow}, {"bokeh", DepthOfField::shallow}, {"blurred_background", DepthOfField::shallow},
    {"浅", DepthOfField::shallow}, {"浅景深", DepthOfField::shallow},
    {"deep", DepthOfField::deep}, {"everything_sharp", DepthOfField::deep}, {"深", DepthOfField::deep},
    {"深景深", DepthOfField::deep},
};
constexpr std::span<const Word<DepthOfField>> words(DepthOfField) { return kDepthOfField; }
constexpr Word<MotionDirection> kMotionDirection[] = {
    {"left", MotionDirection::left}, {"leftward", MotionDirection::left}, {"to_left", MotionDirection::left},
    {"向左", MotionDirection::left},
    {"right", MotionDirection::right}, {"rightward", MotionDirection::right}, {"to_right", MotionDirection::right},
    {"向右", MotionDirection::right},
    {"toward", MotionDirection::toward}, {"towards", MotionDirection::toward},
    {"toward_camera", MotionDirection::toward}, {"approaching", MotionDirection::toward},
    {"朝向镜头", MotionDirection::toward},
    {"away", MotionDirection::away}, {"away_from_camera", MotionDirection::away}, {"receding", MotionDirection::away},
    {"远离镜头", MotionDirection::away},
    {"up", MotionDirection::up}, {"upward", MotionDirection::up}, {"向上", MotionDirection::up},
    {"down", MotionDirection::down}, {"downward", MotionDirection::down}, {"向下", MotionDirection::down},
    {"none", MotionDirection::none}, {"still", MotionDirection::none}, {"static", MotionDirection::none},
    {"stationary", MotionDirection::none}, {"无", MotionDirection::none},
};
constexpr std::span<const Word<MotionDirection>> words(MotionDirection) { return kMotionDirection; }
constexpr Word<MotionSpeed> kMotionSpeed[] = {
    {"slow", MotionSpeed::slow}, {"gentle", MotionSpeed::slow}, {"慢", MotionSpeed::slow},
    {"fast", MotionSpeed::fast}, {"quick", MotionSpeed::fast}, {"rapid", MotionSpeed::fast}, {"快", MotionSpeed::fast},
};
constexpr std::span<const Word<MotionSpeed>> words(MotionSpeed) { return kMotionSpeed; }
constexpr Word<TextKind> kTextKind[] = {
    {"sign", TextKind::sign}, {"signage", TextKind::sign}, {"signboard", TextKind::sign},
    {"sign_board", TextKind::sign}, {"board", TextKind::sign}, {"plaque", TextKind::sign},
    {"label", TextKind::label}, {"poster", TextKind::label}, {"banner", TextKind::label},
    {"caption", TextKind::caption}, {"subtitle", TextKind::caption},
    {"screen", TextKind::screen}, {"display", TextKind::screen},
};
constexpr std::span<const Word<TextKind>> words(TextKind) { return kTextKind; }
// clang-format on

}  // namespace

std::string scene_token(std::string_view text) {
  std::string token = zo_contracts::text::lower(zo_contracts::text::trim_white_space(text));
  for (char& c : token)
    if (c == ' ' || c == '-') c = '_';
  return token;
}

bool is_unknown_word(std::string_view token) {
  return token.empty() || token == "na" || token == "n/a" || token == "unknown" || token == "none_visible";
}

template <class E>
SceneWord<E> classify_scene_word(std::string_view text) {
  const std::string token = scene_token(text);
  for (const auto& w : words(E{}))
    if (w.word == token) return {SceneWordClass::value, w.value};
  return {is_unknown_word(token) ? SceneWordClass::unknown_word : SceneWordClass::no_match, E{}};
}

template SceneWord<Weather> classify_scene_word(std::string_view);
template SceneWord<TimeOfDay> classify_scene_word(std::string_view);
template SceneWord<Setting> classify_scene_word(std::string_view);
template SceneWord<PeoplePresence> classify_scene_word(std::string_view);
template SceneWord<CameraMove> classify_scene_word(std::string_view);
template SceneWord<ShotSize> classify_scene_word(std::string_view);
template SceneWord<CameraAngle> classify_scene_word(std::string_view);
template SceneWord<Subject> classify_scene_word(std::string_view);
template SceneWord<ShotFunction> classify_scene_word(std::string_view);
template SceneWord<LightDirection> classify_scene_word(std::string_view);
template SceneWord<LightQuality> classify_scene_word(std::string_view);
template SceneWord<LightLook> classify_scene_word(std::string_view);
template SceneWord<Mood> classify_scene_word(std::string_view);
template SceneWord<Composition> classify_scene_word(std::string_view);
template SceneWord<DepthOfField> classify_scene_word(std::string_view);
template SceneWord<MotionDirection> classify_scene_word(std::string_view);
template SceneWord<MotionSpeed> classify_scene_word(std::string_view);
template SceneWord<TextKind> classify_scene_word(std::string_view);

}  // namespace zo_understanding
