// Scene names, farm folder names, the farm's outputs answers and folder
// names found on disk become local folder names and cloud prefixes: a folder
// name is always one component that starts with the job id, and a prefix
// always ends in "/" with one component for the output folder.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "auto_download/output_dir.hpp"
#include "fuzz_check.hpp"
#include "util/json.hpp"

namespace ad = pmf::auto_download;

namespace {

// The two limits give the longest texts an id can have: 19 digits, and 20 characters with the
// minus sign.
constexpr std::int64_t kIds[] = {42, -5, 1, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};

void check_folder_name(std::int64_t id, const std::string& scene) {
  std::string name = ad::folder_name_from_scene(id, scene);
  PMF_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  PMF_FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  std::string head = std::to_string(id);
  PMF_FUZZ_CHECK(name.rfind(head, 0) == 0);
  // The id must end where the name ends or at a "_". For 42, "42" and "42_x" pass, but "421" does
  // not, since it would read as another job.
  PMF_FUZZ_CHECK(name.size() == head.size() || name[head.size()] == '_');
  // Only positive ids have to read back, in line with the default case below, where an id that was
  // read is at least 1.
  if (id > 0) PMF_FUZZ_CHECK(ad::job_id_from_folder_name(name) == id);
}

void check_prefix(std::int64_t id, const std::string& workspace, const std::optional<std::string>& farm) {
  std::string p = ad::build_output_prefix(workspace, id, farm);
  PMF_FUZZ_CHECK(!p.empty() && p.back() == '/');
  const std::string mark = "/PloverManticOutput/";
  // The last mark counts, because a workspace taken from the input may hold the same text itself.
  auto at = p.rfind(mark, p.size() - 2);
  PMF_FUZZ_CHECK(at != std::string::npos);
  // The final 1 leaves out the closing slash: in "users/7/PloverManticOutput/42/" the mark is at 7
  // and the folder is "42". If the mark itself ended the prefix, the length would wrap, but substr
  // would give an empty folder, which the next check refuses.
  std::string folder = p.substr(at + mark.size(), p.size() - at - mark.size() - 1);
  PMF_FUZZ_CHECK(!folder.empty() && folder.find('/') == std::string::npos && folder.find('\\') == std::string::npos);
  PMF_FUZZ_CHECK(folder != "." && folder != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the case and the rest is the text, so an empty input has to leave before
  // data[0] and size - 1 are used.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      for (auto id : kIds) check_folder_name(id, text);
      break;
    case 1:
      for (auto id : kIds) {
        check_prefix(id, "users/7/", text);
        check_prefix(id, text, std::nullopt);
      }
      break;
    case 2: {
      // An answer of "/jobs/{id}/outputs".
      pmf::util::Json body = pmf::util::Json::parse(text, nullptr, false);
      std::optional<std::string> farm;
      if (!body.is_discarded()) {
        const pmf::util::Json& v = body.is_object() && body.contains("data") ? body["data"] : body;
        // The key is looked up only after contains, since reading a missing key of a const Json is
        // undefined. Any other shape leaves farm empty, and the prefix must hold without it.
        if (v.is_object() && v.contains("renderoutput_folder_name") && v["renderoutput_folder_name"].is_string())
          farm = v["renderoutput_folder_name"].get<std::string>();
      }
      check_prefix(42, "users/7/", farm);
      break;
    }
    default: {
      auto id = ad::job_id_from_folder_name(text);
      if (id) {
        PMF_FUZZ_CHECK(*id >= 1);
        std::string_view digits = text.rfind("job-", 0) == 0 ? std::string_view(text).substr(4) : text;
        PMF_FUZZ_CHECK(!digits.empty() && digits[0] >= '0' && digits[0] <= '9');
      }
      break;
    }
  }
  return 0;
}
