// The Kdenlive description against what it describes: its direction list against the public
// direction table, its parameters against the plug-in's, its name against Kdenlive's search, and
// the constant that times the composition by its own range against MLT's reading of it.
#include <dlfcn.h>
#include <frei0r.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prendle/vfx.h"

namespace {

std::string Decode(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&#10;", "\n"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities)
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), character);
  return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

struct Parameter {
  std::map<std::string, std::string> attributes;
  std::string body;  // the text between the opening and the closing tag
};

struct Description {
  std::map<std::string, std::string> transition;  // the attributes of <transition>
  std::string name;
  std::vector<Parameter> parameters;

  const Parameter* Find(const std::string& type) const {
    for (const Parameter& p : parameters)
      if (p.attributes.at("type") == type) return &p;
    return nullptr;
  }
};

// The name="value" pairs of a tag's text.
std::map<std::string, std::string> Attributes(const std::string& tag) {
  std::map<std::string, std::string> attributes;
  for (size_t at = 0;;) {
    const size_t equals = tag.find("=\"", at);
    if (equals == std::string::npos) break;
    size_t start = equals;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(tag[start - 1])) || tag[start - 1] == '_')) --start;
    const size_t end = tag.find('"', equals + 2);
    if (end == std::string::npos) break;
    attributes[tag.substr(start, equals - start)] = Decode(tag.substr(equals + 2, end - equals - 2));
    at = end + 1;
  }
  return attributes;
}

// The text from `from` up to `close` (empty when there is none); *next, if given, is set past it.
std::string Between(const std::string& text, size_t from, const std::string& close, size_t* next) {
  const size_t end = text.find(close, from);
  if (end == std::string::npos) return {};
  if (next) *next = end + close.size();
  return text.substr(from, end - from);
}

// Enough of the file's XML for its few elements; comments are dropped first.
Description Load() {
  std::ifstream file(PRENDLE_KDENLIVE_DESCRIPTION);
  std::stringstream all;
  all << file.rdbuf();
  std::string text = all.str();
  for (size_t at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at)) {
    const size_t end = text.find("-->", at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  Description d;
  const size_t transition = text.find("<transition ");
  if (transition == std::string::npos) return d;
  size_t at = transition;
  d.transition = Attributes(Between(text, transition, ">", &at));
  const size_t name = text.find("<name>", at);
  if (name != std::string::npos) d.name = Decode(Between(text, name + 6, "</name>", nullptr));
  for (size_t p = text.find("<parameter ", at); p != std::string::npos; p = text.find("<parameter ", p + 1)) {
    size_t after = p;
    std::string tag = Between(text, p, ">", &after);
    Parameter parameter;
    if (!tag.empty() && tag.back() == '/') {
      parameter.attributes = Attributes(tag);
    } else {
      parameter.attributes = Attributes(tag);
      parameter.body = Between(text, after, "</parameter>", nullptr);
    }
    d.parameters.push_back(parameter);
  }
  return d;
}

TEST(KdenliveDescription, DirectionsAreThePublicTableInItsOrder) {
  const Description d = Load();
  const Parameter* list = d.Find("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->attributes.at("name"), "direction");
  const std::vector<std::string> values = Split(list->attributes.at("paramlist"), ';');
  const size_t display = list->body.find("<paramlistdisplay>");
  ASSERT_NE(display, std::string::npos);
  const std::vector<std::string> labels = Split(Decode(Between(list->body, display + 18, "</paramlistdisplay>", nullptr)), ',');
  ASSERT_EQ(values.size(), size_t{VX_DIRECTION_COUNT});
  ASSERT_EQ(labels.size(), values.size()) << "one label a value";
  for (int i = 0; i < VX_DIRECTION_COUNT; ++i) {
    EXPECT_EQ(values[i], vxDirectionNames[i].name) << "value " << i;
    // A label names the direction of its value: the labels are read as every host reads names.
    EXPECT_EQ(vxDirectionFromText(labels[i].c_str()), i) << "label '" << labels[i] << "'";
  }
  EXPECT_EQ(list->attributes.at("default"), vxDirectionNames[VX_DIRECTION_DEFAULT].name);
}

TEST(KdenliveDescription, NamesExactlyThePluginsParameters) {
  const Description d = Load();
  EXPECT_EQ(d.transition.at("tag"), "frei0r.prendle");  // MLT names the service after prendle.so
  std::set<std::string> described;
  for (const Parameter& p : d.parameters)
    for (const std::string& name : Split(p.attributes.at("name"), '\n')) EXPECT_TRUE(described.insert(name).second) << name;
  // MLT fills "in" and "out" from the transition's own range; the progress is left unset, as
  // the plug-in does not read it when timed by that range.
  described.insert({"in", "out", "progress"});

  const char* path = std::getenv("PRENDLE_FREI0R");
  ASSERT_NE(path, nullptr) << "PRENDLE_FREI0R names the built prendle.so";
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto info = reinterpret_cast<void (*)(f0r_plugin_info_t*)>(dlsym(plugin, "f0r_get_plugin_info"));
  auto paramInfo = reinterpret_cast<void (*)(f0r_param_info_t*, int)>(dlsym(plugin, "f0r_get_param_info"));
  ASSERT_TRUE(info && paramInfo);
  f0r_plugin_info_t plugin_info{};
  info(&plugin_info);
  std::set<std::string> offered;
  for (int i = 0; i < plugin_info.num_params; ++i) {
    f0r_param_info_t p{};
    paramInfo(&p, i);
    offered.insert(p.name);
  }
  dlclose(plugin);
  EXPECT_EQ(described, offered);
}

// Kdenlive's composition search compares the name and the id, with everything but letters, digits
// and spaces left out, ignoring case.
TEST(KdenliveDescription, SearchFindsItByWhatItShows) {
  const Description d = Load();
  auto plain = [](const std::string& text) {
    std::string out;
    for (char c : text)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const char* word : {"box", "cube", "fold", "3D"}) {
    const std::string w = plain(word);
    EXPECT_TRUE(plain(d.name).find(w) != std::string::npos || plain(d.transition.at("id")).find(w) != std::string::npos)
        << "'" << word << "' does not find '" << d.name << "'";
  }
}

// MLT's own reading of a property, from the MLT library melt uses, on a transition's properties
// with a profile of the given rate.
class Mlt {
 public:
  Mlt() : library_(dlopen("libmlt-7.so.7", RTLD_NOW | RTLD_LOCAL)) {
    if (!library_) return;
    Find("mlt_properties_new", create_);
    Find("mlt_properties_set", set_);
    Find("mlt_properties_set_data", setData_);
    Find("mlt_properties_anim_get_double", anim_);
    Find("mlt_properties_close", close_);
    Find("mlt_profile_load_string", profile_);
    Find("mlt_profile_close", closeProfile_);
  }
  ~Mlt() {
    if (library_) dlclose(library_);
  }
  bool Ready() const { return create_ && set_ && setData_ && anim_ && close_ && profile_ && closeProfile_; }
  // A frei0r parameter's value as MLT's frei0r transition reads it, at a frame of a transition.
  double Value(const std::string& text, int rateNum, int rateDen, int position = 0, int length = 75) const {
    const std::string description = "width=320\nheight=240\nprogressive=1\nframe_rate_num=" + std::to_string(rateNum) +
                                    "\nframe_rate_den=" + std::to_string(rateDen) + "\n";
    void* profile = profile_(description.c_str());
    void* properties = create_();
    setData_(properties, "_profile", profile, 0, nullptr, nullptr);
    set_(properties, "value", text.c_str());
    const double value = anim_(properties, "value", position, length);
    close_(properties);
    closeProfile_(profile);
    return value;
  }

 private:
  template <typename F>
  void Find(const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library_, name));
  }
  void* library_;
  void* (*create_)() = nullptr;
  int (*set_)(void*, const char*, const char*) = nullptr;
  int (*setData_)(void*, const char*, void*, int, void (*)(void*), char* (*)(void*, int)) = nullptr;
  double (*anim_)(void*, const char*, int, int) = nullptr;
  void (*close_)(void*) = nullptr;
  void* (*profile_)(const char*) = nullptr;
  void (*closeProfile_)(void*) = nullptr;
};

// The composition is timed by its own range: a fixed "hour" that MLT reads as the frames in an
// hour at the project's rate, and nothing that writes a progress (Kdenlive 22.12 drops a
// keyframed default's later keyframes, and an animation is held at the length it had when MLT
// first drew it, so a progress goes stale with a resize). The booleans are plain switches.
TEST(KdenliveDescription, TimedByItsOwnRangeNotByAProgress) {
  const Description d = Load();
  const Parameter* hour = nullptr;
  for (const Parameter& p : d.parameters) {
    const std::string& name = p.attributes.at("name");
    EXPECT_EQ(name.find("progress"), std::string::npos) << "a parameter writes the progress: " << name;
    if (name == "hour") hour = &p;
    if (name == "reverse" || name == "antialias") {
      EXPECT_EQ(p.attributes.at("type"), "bool") << name;
      EXPECT_EQ(p.attributes.at("default"), "0") << name;
    }
  }
  ASSERT_NE(hour, nullptr);
  EXPECT_EQ(hour->attributes.at("type"), "fixed");
  const std::string text = hour->attributes.at("value");
  // Without '=' MLT never makes the text an animation, so it is never rewritten at some length.
  EXPECT_EQ(text.find('='), std::string::npos) << text;

  const Mlt mlt;
  if (!mlt.Ready()) GTEST_SKIP() << "libmlt-7.so.7 not found: MLT's reading of '" << text << "' not checked";
  const struct {
    int num, den;
    double hour;
  } rates[] = {{25, 1, 90000}, {30000, 1001, 107892}, {24000, 1001, 86313}, {60000, 1001, 215784}, {50, 1, 180000}};
  for (const auto& r : rates) {
    EXPECT_EQ(mlt.Value(text, r.num, r.den), r.hour) << r.num << "/" << r.den;
    EXPECT_EQ(mlt.Value(text, r.num, r.den, 74, 75), r.hour) << "the same at every frame";
  }
  // Kdenlive saves the range as clock times, which MLT reads as frames at the same rate.
  EXPECT_EQ(mlt.Value("00:00:05.680", 25, 1), 142);
  EXPECT_EQ(mlt.Value("00:00:06.473", 30000, 1001), 194);
}

}  // namespace
