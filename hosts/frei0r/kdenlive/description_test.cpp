// The Kdenlive description against what it describes: its direction list against the public
// direction table, its parameters against the plug-in's, its name against Kdenlive's search, and
// the progress that rides in the Reverse switch against Kdenlive's rewriting and MLT's reading.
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

// MLT's own reading of an animation, from the MLT library melt uses.
class Mlt {
 public:
  Mlt() : library_(dlopen("libmlt-7.so.7", RTLD_NOW | RTLD_LOCAL)) {
    if (!library_) return;
    create_ = reinterpret_cast<void* (*)()>(dlsym(library_, "mlt_properties_new"));
    set_ = reinterpret_cast<int (*)(void*, const char*, const char*)>(dlsym(library_, "mlt_properties_set"));
    anim_ = reinterpret_cast<double (*)(void*, const char*, int, int)>(dlsym(library_, "mlt_properties_anim_get_double"));
    close_ = reinterpret_cast<void (*)(void*)>(dlsym(library_, "mlt_properties_close"));
  }
  ~Mlt() {
    if (library_) dlclose(library_);
  }
  bool Ready() const { return create_ && set_ && anim_ && close_; }
  // The value at every frame of a transition of this length, as MLT reads a saved project.
  std::vector<double> Values(const std::string& text, int length) const {
    void* properties = create_();
    set_(properties, "progress", text.c_str());
    std::vector<double> values;
    for (int frame = 0; frame < length; ++frame) values.push_back(anim_(properties, "progress", frame, length));
    close_(properties);
    return values;
  }

 private:
  void* library_;
  void* (*create_)() = nullptr;
  int (*set_)(void*, const char*, const char*) = nullptr;
  double (*anim_)(void*, const char*, int, int) = nullptr;
  void (*close_)(void*) = nullptr;
};

// Kdenlive 22.12 keeps a keyframed default only up to its first keyframe, so the progress rides in
// the Reverse switch, which writes it with each setting; ticking the switch rewrites every "0="
// and "-1=" of the text as plain text into times of the composition's present length.
TEST(KdenliveDescription, ReverseSwitchCarriesAProgressOverTheWholeLength) {
  const Description d = Load();
  const Parameter* multi = d.Find("multiswitch");
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->attributes.at("name"), "reverse\nprogress");
  std::map<std::string, std::vector<std::string>> settings;
  for (const char* key : {"default", "min", "max"}) settings[key] = Split(multi->attributes.at(key), '\n');
  for (auto& [key, parts] : settings) ASSERT_EQ(parts.size(), 2u) << key;
  EXPECT_EQ(settings["default"][0], "0");
  EXPECT_EQ(settings["min"][0], "0");
  EXPECT_EQ(settings["max"][0], "1");
  const std::string progress = settings["default"][1];
  EXPECT_EQ(settings["min"][1], progress) << "unticking changes the progress";
  EXPECT_EQ(settings["max"][1], progress) << "ticking changes the progress";

  std::string rewritten = progress;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"0=", "00:00:00.000="}, {"-1=", "00:00:02.960="}})
    for (size_t at = rewritten.find(from); at != std::string::npos; at = rewritten.find(from, at + to.size()))
      rewritten.replace(at, from.size(), to);
  EXPECT_EQ(rewritten, progress) << "Kdenlive's Reverse switch would pin the end at the length it had";

  const Mlt mlt;
  if (!mlt.Ready()) GTEST_SKIP() << "libmlt-7.so.7 not found: MLT's reading of '" << progress << "' not checked";
  // The same text at any length, as after a resize: 0 at the first frame, 1 at the last, evenly.
  for (int length : {2, 3, 40, 75, 1000}) {
    const std::vector<double> values = mlt.Values(progress, length);
    for (int frame = 0; frame < length; ++frame)
      ASSERT_NEAR(values[frame], static_cast<double>(frame) / (length - 1), 1e-9) << "frame " << frame << " of " << length;
  }
}

}  // namespace
