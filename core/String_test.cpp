/*
 * Checks how String values are built, kept, released and compared. Chains starting from STR yield
 * a TmpString holding a temporary String, which a kept String then absorbs. Misuse, such as
 * freeing a kept string or destroying one twice, is observed through TestLog, which redirects the
 * global log while it lives. The remaining tests cover the cached C text, the Object operations
 * and errors passed up from the buffer.
 */
#include "core/String.h"

#include <gtest/gtest.h>

#include <new>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/TestLog.h"

namespace {

TEST(String, ChainMakesOneTemporary) {
  TmpString t = STR + "a" + 1 + ' ' + 2LL + String("b") + std::string("c");
  ASSERT_NE(t.text, nullptr);
  EXPECT_TRUE(t.text->isTemporary());
  EXPECT_EQ(t.text->view(), "a1 2bc");
  String kept(t);  // takes over the buffer and releases the temporary
  EXPECT_FALSE(kept.isTemporary());
  EXPECT_EQ(kept.view(), "a1 2bc");
}

TEST(String, ChainWithNullGivesNullText) {
  String s(STR + static_cast<const char*>(nullptr));
  EXPECT_EQ(s.view(), "<null>");
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).view(), "<null>");
}

TEST(String, FreeOfKeptStringOnlyLogs) {
  TestLog log;
  String kept("still here");
  String::free(&kept);
  EXPECT_EQ(kept.view(), "still here");
  EXPECT_TRUE(kept.isValid());
  EXPECT_TRUE(log.contains("String::free: non-tmp string: <still here>"));
}

// A second destruction is undefined behaviour the marker exists to catch; the
// sanitizer's own type check would stop at it first, so it is off here.
__attribute__((no_sanitize("vptr"))) void destroyTwice(String* s) {
  // The qualified name calls this destructor directly, without virtual dispatch.
  s->String::~String();
  s->String::~String();
}

TEST(String, SecondDestructionIsDetected) {
  TestLog log;
  // Raw storage outlives both destructor calls, so the second one still finds readable memory, and
  // no heap block is involved.
  alignas(String) unsigned char storage[sizeof(String)];
  destroyTwice(new (storage) String("twice"));  // nothing is freed the second time
  EXPECT_TRUE(log.contains("tried to free invalid String"));
}

TEST(String, CompareAndSearch) {
  String a("logDir"), b("LOGDIR"), c("logLevel");
  EXPECT_EQ(a.compareIgnoreCase(b), 0);
  // The fourth letters decide: d sorts before l.
  EXPECT_LT(a.compareIgnoreCase(c), 0);
  EXPECT_GT(String("b").compareIgnoreCase(String("A")), 0);
  EXPECT_LT(String("ab").compareIgnoreCase(String("abc")), 0);
  EXPECT_TRUE(a.equalsIgnoreCase("LogDir"));
  EXPECT_EQ(String("a/b/c").lastIndexOf("/"), 3);
  EXPECT_EQ(String("hello").substring(1, 3).view(), "el");
  EXPECT_EQ(String("hello").substring(2).view(), "llo");
}

TEST(String, CacheFollowsChanges) {
  String s("abc");
  const char* first = s.c_str();
  EXPECT_STREQ(first, "abc");
  // The append may move or outdate the text behind the earlier pointer, so the test asks for
  // c_str() again instead of reading it.
  s.append("def");
  EXPECT_STREQ(s.c_str(), "abcdef");
  s = STR + "x" + 5;
  EXPECT_STREQ(s.c_str(), "x5");
}

TEST(String, ObjectOperations) {
  String s("text");
  EXPECT_TRUE(s.instanceOf("String"));
  EXPECT_TRUE(s.instanceOf("Object"));
  EXPECT_FALSE(s.instanceOf("Integer"));
  // The caller owns the String that toString() returns, hence the unique_ptr.
  std::unique_ptr<String> copy(s.toString());
  EXPECT_EQ(copy->view(), "text");
  EXPECT_FALSE(copy->isTemporary());
  EXPECT_EQ(String(-17).view(), "-17");
  EXPECT_EQ(String(9000000000LL).view(), "9000000000");
}

TEST(String, CharAtUsesBufferTexts) {
  String s("ab");
  try {
    s.charAt(2);
    // Reached only when charAt does not throw; it fails the test and returns at once.
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().view(), "StringBuffer::charAt: index = 2, len = 2");
  }
}

}  // namespace
