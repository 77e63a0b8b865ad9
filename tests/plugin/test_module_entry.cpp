// The shipped module, loaded from the build tree by libobs: entry points, registration, locale.
#include "duetcast-version.hpp"
#include "harness/obs-test-environment.hpp"

#include <obs-module.h>
#include <util/bmem.h>

#include <string>

namespace {

using duetcast_test::ObsTestEnvironment;

constexpr const char *kSourceId = "korvan_duetcast_remote";
constexpr const char *kEnglishName = "Duetcast: remote guest";
constexpr const char *kPolishName = "Duetcast: druga osoba";

// The cast cannot check the signature, so Function must match the exported one exactly. A missing
// symbol throws, which fails the one test instead of calling through null.
template <typename Function> Function entry(const char *name)
{
	auto function = reinterpret_cast<Function>(ObsTestEnvironment::module_symbol(name));
	if (!function)
		throw std::runtime_error(std::string("module does not export ") + name);
	return function;
}

void set_locale(const char *locale)
{
	entry<void (*)(const char *)>("obs_module_set_locale")(locale);
}

void free_locale()
{
	entry<void (*)()>("obs_module_free_locale")();
}

// Every test leaves the locale libobs set at load time.
class ModuleEntry : public testing::Test {
protected:
	// Runs after a failed assertion too, so a test may end with another locale or with none
	// loaded.
	void TearDown() override { set_locale("en-US"); }
};

TEST_F(ModuleEntry, LoadsThroughLibobsAndWritesTheLoadLineOnce)
{
	ASSERT_NE(ObsTestEnvironment::module(), nullptr);
	EXPECT_EQ(duetcast_test::count_log_lines("[Korvan Duetcast] loaded version " DUETCAST_VERSION
						 "; bounded 20 Mbps quality profile ready"),
		  1u);
	EXPECT_STREQ(obs_get_module_description(ObsTestEnvironment::module()),
		     "Korvan Duetcast native OBS integration");
}

TEST_F(ModuleEntry, ReportsTheLibobsVersionItWasBuiltAgainst)
{
	EXPECT_EQ(entry<uint32_t (*)()>("obs_module_ver")(), static_cast<uint32_t>(LIBOBS_API_VER));
}

TEST_F(ModuleEntry, RegistersTheRemoteSourceType)
{
	bool listed = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_input_types(i, &id); i++)
		listed = listed || std::string(id) == kSourceId;
	EXPECT_TRUE(listed);
	EXPECT_EQ(obs_get_source_output_flags(kSourceId), 7u);
	EXPECT_STREQ(obs_source_get_display_name(kSourceId), kEnglishName);
}

TEST_F(ModuleEntry, PropertiesHoldOnlyTheInformationLine)
{
	obs_properties_t *props = obs_get_source_properties(kSourceId);
	ASSERT_NE(props, nullptr);
	obs_property_t *first = obs_properties_first(props);
	ASSERT_NE(first, nullptr);
	EXPECT_STREQ(obs_property_name(first), "status");
	EXPECT_EQ(obs_property_get_type(first), OBS_PROPERTY_TEXT);
	EXPECT_EQ(obs_property_text_type(first), OBS_TEXT_INFO);
	EXPECT_STREQ(obs_property_description(first),
		     "Obraz i dźwięk są pobierane automatycznie od drugiej osoby w aktualnym pokoju Duetcast.");
	// obs_property_next returns false when nothing follows, which proves that the line is the only
	// property.
	EXPECT_FALSE(obs_property_next(&first));
	// The caller owns the properties it asked for and must destroy them.
	obs_properties_destroy(props);
}

struct LocaleCase {
	const char *locale;
	const char *name;
};

class ModuleLocale : public ModuleEntry, public testing::WithParamInterface<LocaleCase> {};

TEST_P(ModuleLocale, NameComesFromTheLocaleWithPolishAsFallback)
{
	set_locale(GetParam().locale);
	EXPECT_STREQ(obs_source_get_display_name(kSourceId), GetParam().name);
}

// The module has its own name for the first two locales; de-DE stands for one without, and gets
// the Polish name, not the English.
INSTANTIATE_TEST_SUITE_P(Locales, ModuleLocale,
			 testing::Values(LocaleCase{"en-US", kEnglishName}, LocaleCase{"pl-PL", kPolishName},
					 LocaleCase{"de-DE", kPolishName}));

TEST_F(ModuleEntry, ReplacingTheLocaleFreesTheEarlierLookup)
{
	set_locale("en-US");
	// Taken with one lookup loaded, the same state the loop ends in: its last step, i = 49, is odd
	// and sets en-US again. One allocation kept per call would add 50 and fail the check, which
	// needs fewer than 50.
	const long once = bnum_allocs();
	// A kept lookup would leave dozens of allocations per call; libobs's own threads allocate a
	// few meanwhile.
	constexpr long replacements = 50;
	for (long i = 0; i < replacements; i++)
		set_locale(i % 2 ? "en-US" : "pl-PL");
	EXPECT_LT(bnum_allocs() - once, replacements);
	EXPECT_STREQ(obs_source_get_display_name(kSourceId), kEnglishName);
}

TEST_F(ModuleEntry, FreeingTheLocaleReleasesTheLookup)
{
	free_locale();
	// The baseline has no lookup loaded, and each round returns to that state, so just one
	// allocation left behind per round would reach the limit of 50.
	const long without = bnum_allocs();
	constexpr long rounds = 50;
	for (long i = 0; i < rounds; i++) {
		set_locale("en-US");
		free_locale();
	}
	EXPECT_LT(bnum_allocs() - without, rounds);
	// With no lookup the name falls back to the bare text key.
	EXPECT_STREQ(obs_source_get_display_name(kSourceId), "RemoteSource.Name");
}

TEST_F(ModuleEntry, WithoutLookupFreeIsHarmlessAndGetStringLeavesTheOutputAlone)
{
	// The first call releases the lookup set at load time or by an earlier TearDown; the second
	// finds none.
	free_locale();
	free_locale();

	// Because a failed lookup returns false and does not write to out, a caller can put its
	// fallback there beforehand.
	const char *out = "untouched";
	EXPECT_FALSE(entry<bool (*)(const char *, const char **)>("obs_module_get_string")("RemoteSource.Name", &out));
	EXPECT_STREQ(out, "untouched");
	EXPECT_STREQ(obs_source_get_display_name(kSourceId), "RemoteSource.Name");
}

} // namespace
