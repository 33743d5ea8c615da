/*
 * Answers a post with a fixed failure at once, without looking at the path, client id or owner.
 */
#include "bridge/submitter.hpp"

namespace pmf::bridge {

namespace {
class UnavailableSubmitter final : public PluginSubmitter {
 public:
  PluginSubmitOutcome plugin_submit(const std::string&, const std::optional<std::string>&,
                                    const std::optional<std::string>&) override {
    // No code or job id is set; the text alone gives the reason.
    return PluginSubmitOutcome{AnswerState::failed, kSubmitNotAvailableText};
  }
};
}  // namespace

std::shared_ptr<PluginSubmitter> make_unavailable_submitter() { return std::make_shared<UnavailableSubmitter>(); }

}  // namespace pmf::bridge
