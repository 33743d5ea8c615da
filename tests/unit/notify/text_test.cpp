// Notification texts: the twenty catalogue texts, the fill step and the
// locale of a notification.
#include "notify/text.hpp"

#include <gtest/gtest.h>

#include "unit/bell/bell_fixture.hpp"

namespace pmf::notify {
namespace {

// Ten locales times two keys, job_failed and completed_batch, make the twenty texts. The batch
// text is tried with 1 and 5 because some languages have a separate singular; vi, ja and ko use
// the same wording for both.
TEST(NotifyText, TheCatalogueHoldsTheTwentyTexts) {
  struct Row {
    const char* locale;
    const char* failed;  // job 42
    const char* one;     // n = 1
    const char* many;    // n = 5
  };
  const Row rows[] = {
      {"en-US", "Render job #42 failed", "1 job finished", "5 jobs finished"},
      {"vi", "Công việc render #42 bị lỗi", "1 công việc đã xong", "5 công việc đã xong"},
      {"ja", "レンダージョブ #42 が失敗しました", "1 件のジョブが完了しました", "5 件のジョブが完了しました"},
      {"de-DE", "Render-Job #42 fehlgeschlagen", "1 Job abgeschlossen", "5 Jobs abgeschlossen"},
      {"es-ES", "El trabajo de render #42 falló", "1 trabajo terminado", "5 trabajos terminados"},
      {"fr-FR", "Le job de rendu #42 a échoué", "1 job terminé", "5 jobs terminés"},
      {"pt-PT", "O trabalho de render #42 falhou", "1 trabalho concluído", "5 trabalhos concluídos"},
      {"it-IT", "Il job di rendering #42 non è riuscito", "1 job completato", "5 job completati"},
      {"ko", "렌더 작업 #42 실패", "작업 1개 완료", "작업 5개 완료"},
      {"tr-TR", "#42 numaralı render işi başarısız oldu", "1 iş tamamlandı", "5 iş tamamlandı"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(notify_text(r.locale, "job_failed", {"job", 42}), r.failed) << r.locale;
    EXPECT_EQ(notify_text(r.locale, "completed_batch", {"n", 1}), r.one) << r.locale;
    EXPECT_EQ(notify_text(r.locale, "completed_batch", {"n", 5}), r.many) << r.locale;
  }
}

// A lookup that misses degrades instead of failing: an unknown locale uses the en-US text, and an
// unknown key comes back as itself.
TEST(NotifyText, FillAndLookup) {
  struct Row {
    const char* locale;
    const char* key;
    NotifyTextParam param;
    const char* text;
  };
  // The parameter's name must match the placeholder. Given n, the job_failed text keeps "{job}" as
  // it stands, while a plural that does not receive its n counts 0 and so picks the other form.
  const Row rows[] = {
      {"en-US", "completed_batch", {"n", 0}, "0 jobs finished"},
      {"en-US", "completed_batch", {"n", 1}, "1 job finished"},
      {"en-US", "completed_batch", {"n", 3}, "3 jobs finished"},
      {"ja", "completed_batch", {"n", 1}, "1 件のジョブが完了しました"},
      {"ko", "completed_batch", {"n", 5}, "작업 5개 완료"},
      {"en-US", "completed_batch", {"job", 1}, "0 jobs finished"},  // the count is n's alone
      {"en-US", "job_failed", {"n", 42}, "Render job #{job} failed"},
      {"en-US", "job_failed", {"job", -3}, "Render job #-3 failed"},
      {"en-US", "no_such_key", {"job", 1}, "no_such_key"},
      {"xx-YY", "job_failed", {"job", 7}, "Render job #7 failed"},
      {"EN-US", "job_failed", {"job", 7}, "Render job #7 failed"},
  };
  for (const auto& r : rows) EXPECT_EQ(notify_text(r.locale, r.key, r.param), r.text) << r.locale << " " << r.key;

  // Every row is filled with n = 2. Inside a plural form "#" becomes the number, so "{#-#}" gives
  // "2-2"; outside one it is plain text, so "#{n}" gives "#2".
  const std::pair<const char*, const char*> fills[] = {
      {"{n, plural, one {# x} other {# y} ", "{n, plural, one {# x} other {# y} "},  // not closed last: not plural
      {"{n, plural, one {# x}}", ""},                                                // no other form for 2
      {"{n, plural, other {a} other {b #}}", "b 2"},                                 // a later entry replaces
      {"{n, plural, few {# f} other {#-#}}", "2-2"},                                 // unknown selectors are skipped
      {"{n, plural, other { spaced }}", " spaced "},                                 // a form is taken exactly
      {"{n, plural,}", ""},
      {"#{n} and {n}{n}", "#2 and 22"},
      {"{n, plural, other {x", "{n, plural, other {x"},
  };
  for (const auto& [text, out] : fills) EXPECT_EQ(fill_notify_text(text, {"n", 2}), out) << text;
}

// A failed job's notification names it as the bell does and words the
// farm's reason as the bell's entry does.
TEST(NotifyText, AFailedJobsTitleAndReasonReadAsTheBells) {
  // With a scene name the title shows the name and the number; without one it falls back to the
  // number alone. Both the sentence and the word for job follow the locale.
  EXPECT_EQ(failed_job_title(42, "shot.mb", "en-US"), "shot.mb (job 42) failed");
  EXPECT_EQ(failed_job_title(910002, std::nullopt, "en-US"), "Job 910002 failed");
  EXPECT_EQ(failed_job_title(42, "shot.mb", "de-DE"), "shot.mb (Job 42) fehlgeschlagen");
  struct Case {
    const char* reason;
    const char* words;
  } cases[] = {
      {"render.scene-crashed", "The scene crashed while it was rendering."},
      {"out_of_memory", "The farm stopped the job."},  // a code without a text of its own
      {"-render.x", "-render.x"},
      {"Out of licences on node 7.", "Out of licences on node 7."},  // the farm's own sentence
  };
  // A reason shaped like a code is turned into words, with a general sentence when the code has
  // none of its own. Anything else, such as "-render.x" with its leading dash, is shown unchanged.
  for (const auto& c : cases) EXPECT_EQ(failure_reason_words(c.reason, "en-US"), c.words) << c.reason;
}

// Three flags, five stored choices and five machine locales give 75 combinations, each on a fresh
// home so that no setting carries over.
TEST(NotifyText, TheLocaleFollowsTheFlagTheStoredChoiceAndTheMachine) {
  using Tag = std::optional<std::string>;
  const Tag stored_tags[] = {"fr-FR", " ja ", "fr", "JA", std::nullopt};
  const Tag machine_tags[] = {"pt-BR", "vi-VN", "ko_KR.UTF-8", "zh-CN", std::nullopt};
  // Matched by index with machine_tags. A machine locale is reduced to its language, so pt-BR
  // finds pt-PT and ko_KR.UTF-8 finds ko; zh-CN has no catalogue entry and ends at en-US, as does
  // a missing locale.
  const char* from_machine[] = {"pt-PT", "vi", "ko", "en-US", "en-US"};
  for (const Tag& flag : {Tag(), Tag("0"), Tag("1")}) {
    for (std::size_t s = 0; s < std::size(stored_tags); ++s) {
      for (std::size_t m = 0; m < std::size(machine_tags); ++m) {
        bell::test::Home home;
        home.flag(flag);
        if (stored_tags[s]) home.settings->set_app_setting("ui_locale", *stored_tags[s]);
        Tag machine = machine_tags[m];
        std::string want = "en-US";
        // Without the flag at "1" the locale is en-US whatever else is set. With it, a stored tag
        // counts only when it matches a catalogue tag exactly after trimming: "fr-FR" and " ja "
        // do, while "fr" and "JA" fall through to the machine's locale.
        if (flag == Tag("1")) want = s == 0 ? "fr-FR" : s == 1 ? "ja" : from_machine[m];
        // The machine's locale is handed over as a callable, which lets the test replace the real
        // environment.
        EXPECT_EQ(notify_text_locale(*home.settings, [machine] { return machine; }), want)
            << flag.value_or("absent") << " / " << stored_tags[s].value_or("none") << " / " << machine.value_or("none");
      }
    }
  }
}

}  // namespace
}  // namespace pmf::notify
