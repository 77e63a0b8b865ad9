// The guard of the module's C entry points: an exception is logged and stops there.
#include "log/guarded.hpp"

#include <gtest/gtest.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan {
namespace {

struct LogLine {
	int level;
	std::string text;
};

// Collects what goes through blog while it lives; OBS's own handler is back afterwards.
class CapturedLog {
public:
	CapturedLog()
	{
		// The earlier handler and its parameter are saved before being replaced, so the destructor
		// can put both back.
		base_get_log_handler(&previous, &previous_param);
		base_set_log_handler(&CapturedLog::handle, this);
	}
	~CapturedLog() { base_set_log_handler(previous, previous_param); }

	std::vector<LogLine> lines;

private:
	static void handle(int level, const char *format, va_list args, void *param)
	{
		char text[512];
		// Longer messages are cut to 511 characters and the terminating null.
		vsnprintf(text, sizeof(text), format, args);
		static_cast<CapturedLog *>(param)->lines.push_back({level, text});
	}

	log_handler_t previous = nullptr;
	void *previous_param = nullptr;
};

struct ThrowCase {
	const char *name;
	void (*raise)();
	const char *line;
};

class GuardedTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(GuardedTest, ThrowingEntryPointLogsAndReturnsItsFallback)
{
	const ThrowCase &c = GetParam();
	CapturedLog log;

	bool ran_on = false;
	guarded("void_entry", [&] {
		c.raise();
		ran_on = true;
	});
	// Starts non-null, so the null checked below can only have come from the guard's fallback.
	void *created = &log;
	// The cast and the spelled-out return type make both results void *; otherwise they would be
	// nullptr_t and CapturedLog *.
	created = guarded("create_entry", static_cast<void *>(nullptr), [&]() -> void * {
		c.raise();
		return &log;
	});

	EXPECT_FALSE(ran_on);
	EXPECT_EQ(created, nullptr);
	// Ends the test here on a wrong count, before the first two entries are indexed.
	ASSERT_EQ(log.lines.size(), 2u);
	for (const LogLine &line : log.lines)
		EXPECT_EQ(line.level, LOG_ERROR);
	// For the StdException case the whole line is "[Korvan Duetcast] void_entry: no room".
	EXPECT_EQ(log.lines[0].text, std::string("[Korvan Duetcast] void_entry: ") + c.line);
	EXPECT_EQ(log.lines[1].text, std::string("[Korvan Duetcast] create_entry: ") + c.line);
}

// The first two cases expect the text of what(), which for std::bad_alloc is chosen by the
// standard library. A thrown int has no what(), so the third expects a fixed text.
INSTANTIATE_TEST_SUITE_P(Exceptions, GuardedTest,
			 ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("no room"); },
						     "no room"},
					   ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
					   ThrowCase{"NotAnException", [] { throw 7; }, "unknown exception"}),
			 [](const ::testing::TestParamInfo<ThrowCase> &info) { return std::string(info.param.name); });

TEST(GuardedTest, QuietEntryPointReturnsItsOwnResult)
{
	CapturedLog log;
	int calls = 0;
	guarded("void_entry", [&] { calls++; });
	// The fallback is false, so true has to be the callable's own result: calls goes from 1 to 2
	// here. A callable run twice would break the count.
	EXPECT_TRUE(guarded("start_entry", false, [&] { return ++calls == 2; }));
	EXPECT_EQ(calls, 2);
	EXPECT_TRUE(log.lines.empty());
}

} // namespace
} // namespace korvan
