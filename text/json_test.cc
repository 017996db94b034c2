#include "text/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace json = kelp_text::json;

TEST(Json, CompactWriterKeepsNumbersShort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"a":0.7,"b":1.0,"c":12345678901234567890,"d":-3})", R"({"a":0.7,"b":1.0,"c":12345678901234567890,"d":-3})"},
      {R"([1e20,1e-7,2.5E3])", R"([1e20,1e-7,2500.0])"},
      {R"({"s":"a\"b\\c\n\u0001é"})", R"({"s":"a\"b\\c\n\u0001é"})"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},  // insertion order kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::write(*v), c.out);
  }
}

TEST(Json, Pretty) {
  auto v = json::parse(R"({"a":[1,{}],"b":{},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_pretty(*v), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, RefusesDeepNestingAndBadUtf8) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string ok(128, '[');
  ok += std::string(128, ']');
  const std::string hostile(1'000'000, '[');  // must not exhaust the stack
  struct Case {
    std::string text;
    bool good;
  };
  const Case cases[] = {{deep, false}, {ok, true}, {hostile, false}, {"\"\xff\"", false}, {"{\"a\":", false},
                        {R"({"a":["b",{"c":"d\u00e9"}]})", true}};
  // In an arena the document reads the same, with the same limits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    boost::json::monotonic_resource arena;
    const auto plain = json::parse(c.text);
    const auto in_arena = json::parse(c.text, &arena);
    EXPECT_EQ(bool(plain), c.good);
    EXPECT_EQ(bool(in_arena), c.good);
    if (plain && in_arena) {
      EXPECT_EQ(*plain, *in_arena);
      EXPECT_EQ(in_arena->storage().get(), &arena);
    }
  }
}

TEST(Json, EscapeIsTheInsideOfAStringLiteral) {
  std::string out = "<";
  json::json_escape("a\"b\\c\nd\x01\b\f\x7f", out);
  EXPECT_EQ(out, "<a\\\"b\\\\c\\nd\\u0001\\b\\f\x7f");
  std::string literal;
  json::write_string("a\"b", literal);
  EXPECT_EQ(literal, "\"a\\\"b\"");
}

// Long strings are passed over in blocks of eight bytes: every byte value, at every place in and
// around a block, alone or beside a second one, is written as it is written on its own.
TEST(Json, EscapeTreatsEveryByteAlikeWhereverItStandsInALongString) {
  auto alone = [](unsigned char b) {
    std::string out;
    json::json_escape(std::string(1, static_cast<char>(b)), out);
    return out;
  };
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'x');
      text[at] = static_cast<char>(c);
      std::string out;
      json::json_escape(text, out);
      EXPECT_EQ(out, std::string(at, 'x') + alone(c) + std::string(19 - at, 'x')) << "byte " << b << " at " << at;
      text[(at + 5) % 20] = '"';  // and a quote beside it, in the same block or the next
      out.clear();
      json::json_escape(text, out);
      std::string expected;
      for (char t : text) expected += alone(static_cast<unsigned char>(t));
      EXPECT_EQ(out, expected) << "byte " << b << " at " << at;
    }
  }
}

// The inside of a string literal is read in blocks of sixteen or eight bytes: each escape, at every
// place in and around a block, reads as the document parser reads it, after what `out` held
// already; and likewise into a reused buffer, which held a longer text before.
TEST(Json, UnescapeReadsEachEscapeAsTheParserWhereverItStands) {
  const std::string escapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)",
                                 R"(\u0041)", R"(\u00e9)", R"(\u20AC)", R"(\ud83d\ude00)", "\xc3\xa9"};
  std::string buffer(100, 'z');
  for (const std::string& e : escapes) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string inside = std::string(at, 'x') + e + std::string(39 - at, 'y') + e;
      auto parsed = json::parse("\"" + inside + "\"");
      ASSERT_TRUE(parsed) << inside;
      std::string out = "<";
      ASSERT_TRUE(json::unescape_inside(inside, out)) << inside;
      EXPECT_EQ(out, "<" + std::string(parsed->as_string())) << inside;
      EXPECT_EQ(json::unescape_into(inside, buffer), std::string_view(parsed->as_string())) << inside;
      EXPECT_EQ(json::unescape_into(inside.substr(0, at), buffer), std::string(at, 'x')) << inside;
    }
  }
}

// A text escaped as json_escape writes it is counted sixteen bytes a step, and its escapes are
// noted as it is unescaped: from every character's start, any number of characters takes the
// bytes up to the start of the character that many further on, and each character of the text
// unescaped is found where it starts, with escapes of each kind at every place in and around a
// step, alone and side by side.
TEST(Json, EscapedLengthCountsEachEscapeAsOneCharacterWhereverItStands) {
  const std::string escapes[] = {R"(\")", R"(\\)", R"(\n)", R"(\b)", R"(\u001f)", R"(\\\")", R"(\u0000\\)", "\xc3\xa9"};
  for (const std::string& e : escapes) {
    for (std::size_t at = 0; at < 36; ++at) {
      for (const std::string& inside : {std::string(at, 'x') + e + std::string(35 - at, 'y') + e,
                                        std::string(at, 'x') + e + e + e + std::string(at % 5, 'y')}) {
        SCOPED_TRACE(inside);
        // Where each character starts, read one at a time.
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < inside.size();) {
          starts.push_back(i);
          i += inside[i] != '\\' ? 1 : inside[i + 1] == 'u' ? 6 : 2;
        }
        starts.push_back(inside.size());
        std::string plain;
        ASSERT_TRUE(json::unescape_inside(inside, plain));
        ASSERT_EQ(plain.size() + 1, starts.size());
        for (std::size_t from = 0; from < starts.size(); ++from) {
          for (std::size_t count = 0; from + count < starts.size(); ++count) {
            ASSERT_EQ(json::escaped_length(inside, starts[from], count), starts[from + count] - starts[from])
                << "from " << from << " count " << count;
          }
        }
        // The same places as unescaping notes them, into a map and a buffer used before.
        std::string buffer(3, 'z');
        json::EscapeMap map;
        map.escapes.push_back({0, 7});
        ASSERT_EQ(json::unescape_into(inside, buffer, map), std::string_view(plain));
        for (std::size_t at = 0; at < starts.size(); ++at) ASSERT_EQ(map.inside_at(at), starts[at]) << "at " << at;
      }
    }
  }
}

// A string of more escapes than the map notes is unescaped all the same, its map marked not
// whole and empty; one of as many as it notes is noted whole.
TEST(Json, EscapeMapNotesUpToItsLimit) {
  json::EscapeMap map;
  std::string buffer;
  for (std::size_t count : {json::EscapeMap::kMaxEscapes, json::EscapeMap::kMaxEscapes + 1}) {
    std::string inside = "x";
    for (std::size_t i = 0; i < count; ++i) inside += "\\n";
    const auto plain = json::unescape_into(inside, buffer, map);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "x" + std::string(count, '\n'));
    const bool whole = count <= json::EscapeMap::kMaxEscapes;
    EXPECT_EQ(map.whole, whole);
    EXPECT_EQ(map.escapes.size(), whole ? count : 0u);
    if (whole) {
      EXPECT_EQ(map.inside_at(count + 1), inside.size());
    }
  }
}

// Whether json_escape writes a text as it stands, read eight bytes a step: each byte at every
// place in and around a step.
TEST(Json, EscapesToItselfTellsEachByteWhereverItStands) {
  for (int b = 0; b < 256; ++b) {
    const bool plain = b >= 0x20 && b != '"' && b != '\\';
    for (std::size_t size : {1u, 7u, 8u, 9u, 17u, 24u}) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'x');
        text[at] = static_cast<char>(b);
        EXPECT_EQ(json::escapes_to_itself(text), plain) << "byte " << b << " at " << at << " of " << size;
      }
    }
  }
  EXPECT_TRUE(json::escapes_to_itself(""));
}

// An escape that cannot be read fails the call, and `out` keeps only what came before it.
TEST(Json, UnescapeRefusesWhatTheParserRefuses) {
  struct Case {
    std::string inside, kept;
  };
  const Case cases[] = {
      {R"(abcdefghij\q)", "abcdefghij"},       {R"(abc\)", "abc"},
      {R"(abcdefghijk\u12)", "abcdefghijk"},   {R"(a\u12G4)", "a"},
      {R"(abcdefghi\udc00)", "abcdefghi"},     {R"(ab\ud800xyz)", "ab"},
      {R"(\ud800\u0041)", ""},                  {R"(x\n\ud83d)", "x\n"},
      // in and at the end of a block of sixteen
      {R"(abcdefghijklmno\)", "abcdefghijklmno"}, {R"(abcdefghijklmn\"\)", "abcdefghijklmn\""},
      {R"(abcdefghijklmnopqrst\q and more)", "abcdefghijklmnopqrst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside);
    EXPECT_FALSE(json::parse("\"" + c.inside + "\""));
    std::string out = "<";
    EXPECT_FALSE(json::unescape_inside(c.inside, out));
    EXPECT_EQ(out, "<" + c.kept);
    std::string buffer;
    EXPECT_EQ(json::unescape_into(c.inside, buffer), std::nullopt);
  }
}

TEST(Json, WriteOverKeepsTheSourceWhereTheDocumentStillReadsTheSame) {
  namespace bj = boost::json;
  struct Case {
    const char* name;
    std::string source;
    void (*change)(bj::value&);
    std::string out;
  };
  const Case cases[] = {
      {"unchanged", " {\"a\" : 1E2, \"b\":[ 0E451 ,12345678901234567890123, -0.0, 1.50],\"c\":\"caf\\u00e9\"}\n",
       [](bj::value&) {}, " {\"a\" : 1E2, \"b\":[ 0E451 ,12345678901234567890123, -0.0, 1.50],\"c\":\"caf\\u00e9\"}\n"},
      {"one string changed", "{\"n\": 1E2, \"s\" : \"mail john@example.com\\n\", \"t\": \"\\u0041\"}",
       [](bj::value& v) { v.as_object()["s"] = "mail [EMAIL_1]\n"; },
       "{\"n\": 1E2, \"s\" : \"mail [EMAIL_1]\\n\", \"t\": \"\\u0041\"}"},
      {"member renamed in place", "{ \"x\": 7,\n  \"john@example.com\" : [ 1.0 ] }",
       [](bj::value& v) {
         bj::object o;
         o["x"] = 7;
         o["[EMAIL_1]"] = v.as_object()["john@example.com"];
         v = std::move(o);
       },
       "{ \"x\": 7,\n  \"[EMAIL_1]\" : [ 1.0 ] }"},
      {"member added", "{ \"model\": \"m\", \"max\": 1E3 }",
       [](bj::value& v) {
         bj::object o;
         o["system"] = "note";
         for (auto& m : v.as_object()) o[m.key()] = m.value();
         v = std::move(o);
       },
       "{\"system\":\"note\",\"model\":\"m\",\"max\":1E3}"},
      {"element added in front", "[ {\"a\": 1E0}, 2.50 ]",
       [](bj::value& v) { v.as_array().insert(v.as_array().begin(), bj::value("new")); },
       "[\"new\",{\"a\": 1E0},2.50]"},
      {"number changed", "[1E2, 3]", [](bj::value& v) { v.as_array()[0] = 5; }, "[5, 3]"},
      {"a member named twice", "{\"a\": 1E1, \"a\": 2E1, \"b\": 3E1}", [](bj::value&) {},
       ""},  // compared below with write()
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.source);
    ASSERT_TRUE(v) << v.error();
    c.change(*v);
    const std::string out = json::write_over(c.source, *v);
    auto back = json::parse(out);
    ASSERT_TRUE(back) << out;
    if (c.out.empty()) {
      EXPECT_EQ(json::write(*back), json::write(*v));
      EXPECT_NE(out.find("3E1"), std::string::npos) << out;  // the member named once keeps its bytes
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
  // Not JSON: the document is written as write() writes it.
  EXPECT_EQ(json::write_over("{", bj::value{1, 2}), "[1,2]");
}
