// Stands in for the 3D programs' interpreters and the Blender asset lister.
// Its role comes from its own file name (mayapy, 3dsmaxbatch, blender,
// hython, c4dpy, bat); it checks the argument vector the application must
// pass, that the script file exists and holds our script, then plays the
// behaviour file beside the scene (<scene>.fake.json):
//   {"lines": [...], "exit": 0, "signal": 0, "hang": false,
//    "flood": "stdout" | "stderr", "args_out": "<file>"}
// "pid_out" writes its process id. "signal" kills the program by that signal after the lines; "hang" sleeps
// for ever after them; "flood" prints without end. "args_out" writes the
// arguments it got, one per line, before anything else.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

int refuse(const std::string& why) {
  std::cerr << "fake interpreter: " << why << "\n";
  return 64;
}

std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool script_ok(const std::string& path, const std::string& name, const std::string& marker) {
  if (base_name(path) != name) return false;
  std::ifstream in(path);
  std::string first;
  return in && std::getline(in, first) && first == marker;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const std::string role = base_name(argv[0]);
  std::string scene;
  if (role == "mayapy" || role == "hython") {
    const bool maya = role == "mayapy";
    if (a.size() != 2) return refuse("expected: script scene");
    if (!script_ok(a[0], maya ? "pmf_maya_enum.py" : "pmf_houdini_enum.py",
                   maya ? "# pmf scene enumerator (mayapy)" : "# pmf scene enumerator (hython)"))
      return refuse("not our script: " + a[0]);
    scene = a[1];
  } else if (role == "3dsmaxbatch") {
    if (a.size() != 3 || a[0] != "-sceneFile") return refuse("expected: -sceneFile scene script");
    if (!script_ok(a[2], "pmf_max_enum.ms", "-- pmf scene enumerator (3ds Max batch)")) return refuse("not our script");
    scene = a[1];
  } else if (role == "blender") {
    if (a.size() != 4 || a[0] != "-b" || a[2] != "-P") return refuse("expected: -b scene -P script");
    if (!script_ok(a[3], "pmf_blender_enum.py", "# pmf scene enumerator (blender -b)")) return refuse("not our script");
    scene = a[1];
  } else if (role == "c4dpy") {
    if (a.size() != 3 || a[1] != "--") return refuse("expected: script -- scene");
    if (!script_ok(a[0], "pmf_c4d_enum.py", "# pmf scene enumerator (c4dpy)")) return refuse("not our script");
    scene = a[2];
  } else if (role == "bat") {
    if (a.size() != 2 || a[0] != "list") return refuse("expected: list scene");
    scene = a[1];
  } else {
    return refuse("unknown role " + role);
  }
  if (scene.empty() || scene.front() != '/') return refuse("scene path is not absolute: " + scene);

  std::ifstream in(scene + ".fake.json");
  nlohmann::json b = nlohmann::json::object();
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    b = nlohmann::json::parse(ss.str(), nullptr, false);
    if (b.is_discarded()) return refuse("behaviour file is not JSON");
  }
  if (b.contains("pid_out")) std::ofstream(b["pid_out"].get<std::string>()) << ::getpid() << "\n";
  if (b.contains("args_out")) {
    std::ofstream out(b["args_out"].get<std::string>());
    for (const auto& s : a) out << s << "\n";
  }
  for (const auto& line : b.value("lines", nlohmann::json::array())) {
    if (line.is_string())
      std::fputs((line.get<std::string>() + "\n").c_str(), stdout);
    else
      std::fputs((line.dump() + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  const std::string flood = b.value("flood", "");
  if (!flood.empty()) {
    FILE* f = flood == "stderr" ? stderr : stdout;
    const std::string chunk(4096, 'x');
    for (;;) std::fputs(chunk.c_str(), f);
  }
  if (b.value("hang", false))
    for (;;) ::pause();
  if (int sig = b.value("signal", 0)) {
    // The default action, even where a sanitizer's handler would catch the
    // signal and end the program by an exit code instead.
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  return b.value("exit", 0);
}
