// Decoding: the envelope, then the payload rules (key matching, missing and unknown keys, wrong
// types, base64, null and absent payloads) from text and from a decoded message, and round trips
// of every record.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/base64.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

// Decode splits off the envelope only: the type is read as a string, the payload is handed back as
// the text it had. A payload that is absent gives "", one that is null gives "null", so a caller
// can tell the two apart.
TEST(Decode, Envelope) {
  struct Case {
    std::string text;
    std::string type;
    std::string payload;
  };
  // A payload has to be valid JSON but need not fit a record. 1e400 is beyond a double, yet it
  // passes here because nothing turns it into a number before ParsePayload asks for a field.
  const Case cases[] = {
      {R"({"type":"input","payload":{"session":"w","data":"bA=="}})", "input",
       R"({"session":"w","data":"bA=="})"},
      // The payload is kept exactly as written, whatever it holds.
      {"{ \"payload\" : { \"s\" : \"}\\\"{\" , \"n\": [1, {}] } ,\"type\":\"t\" }\n", "t",
       R"({ "s" : "}\"{" , "n": [1, {}] })"},
      {R"({"type":"x","payload":{"cols":1e400}})", "x", R"({"cols":1e400})"},
      {R"({"type":"detach"})", "detach", ""},
      {R"({"type":"x","payload":null})", "x", "null"},
      {R"({"type":"x","payload":7})", "x", "7"},
      {R"({})", "", ""},
      {R"({"type":null})", "", ""},
      {R"({"unknown":[{"type":"no"}],"type":"yes"})", "yes", ""},
      // Keys match without regard to case; an exact match is preferred; the last one wins.
      {R"({"TYPE":"a","PayLoad":[]})", "a", "[]"},
      {R"({"type":"exact","Type":"folded"})", "exact", ""},
      {R"({"Type":"folded","type":"exact"})", "exact", ""},
      {R"({"type":"first","type":"last"})", "last", ""},
      {R"({"Type":"first","TYPE":"last"})", "last", ""},
      {R"({"typ\u0065":"escaped key"})", "escaped key", ""},
      // Invalid UTF-8 is kept, not rejected.
      {"{\"type\":\"a\xff\",\"payload\":\"\xc3\"}", "a\xff", "\"\xc3\""},
  };
  for (const auto& c : cases) {
    // The ASSERT has to come before m is dereferenced, since a failed Decode leaves only an error
    // to read. It also ends the whole table at the first text refused.
    auto m = Decode(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->Type, c.type) << c.text;
    EXPECT_EQ(m->Payload, c.payload) << c.text;
  }
}

// Failures come from three stages: text that is not JSON, JSON whose top level is not an object,
// and an object whose type is not a string. A null type is not among them; the table above reads
// it as "".
TEST(Decode, EnvelopeErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count bytes from 0 and name the first byte that does not fit. In {"type":input} the
  // colon is byte 7, so the bare word fails at 8. The object in the extra data case ends at byte
  // 11, the space after it is skipped, and the second brace is reported at 13.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"type":"input")", "unexpected end of JSON input"},
      {R"({"type":input})", "syntax error at offset 8"},
      {R"({"type":"a"} {})", "extra data at offset 13"},
      {R"(["type","a"])", "message is an array, not an object"},
      {R"("text")", "message is a string, not an object"},
      {"42", "message is an integer, not an object"},
      {R"({"type":1})", "type is an integer, not a string"},
      {R"({"TYPE":{"a":1}})", "type is an object, not a string"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().Text(), c.error) << c.text;
  }
}

// The punctuation of the envelope and the values inside it fail where a parse of the whole text
// would, with the same words.
TEST(Decode, ErrorsSayWhereTheTextWentWrong) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Text that stops early has no offset, while a wrong byte does. After a bad escape the offset is
  // that of the character behind the backslash, 5 for the p. Inside a payload it still counts from
  // the start of the message: the brace after "1." is byte 29 of the whole text.
  const Case cases[] = {
      {R"({,})", "syntax error at offset 1"},
      {R"({"type" "a"})", "syntax error at offset 8"},
      {R"({"a":1 "b":2})", "syntax error at offset 7"},
      {R"({"type":"a",})", "syntax error at offset 12"},
      {R"({"type":"a"}})", "extra data at offset 12"},
      {R"({"type":"a"}   x)", "extra data at offset 15"},
      {R"({"ty\pe":"a"})", "syntax error at offset 5"},
      {R"({"payload":[1,2})", "syntax error at offset 15"},
      {R"({"type":"a","payload":{"n":1.}})", "syntax error at offset 29"},
      {R"({"type":"a" , )", "unexpected end of JSON input"},
      {"  {  ", "unexpected end of JSON input"},
      // The envelope counts as one level of nesting.
      {R"({"payload":)" + std::string(32, '[') + std::string(32, ']') + "}",
       "too deep at offset 42"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().Text(), c.error) << c.text;
  }
  // 31 arrays and the envelope make 32 levels, the deepest that is accepted. In the table above
  // the payload starts at offset 11, so its 32nd bracket, at 11 + 31 = 42, is level 33 and is
  // refused.
  const std::string deepest = std::string(31, '[') + std::string(31, ']');
  auto m = Decode(R"({"payload":)" + deepest + "}");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Payload, deepest);
}

// The Message is built by hand, without Decode, so ParsePayload has to work from the text alone.
// The record comes back even when err is set, which lets the tests check what was filled in beside
// the error.
template <class T>
T parse(std::string_view payload, errs::Error& err) {
  T out;
  err = Message{"t", std::string(payload)}.ParsePayload(out);
  return out;
}

TEST(ParsePayload, MatchesKeysIgnoresUnknownOnesAndLeavesMissingOnesZero) {
  struct Case {
    std::string payload;
    AttachPayload expected;
  };
  // An exact key beats one that differs in case, whichever comes first; among keys of equal
  // standing the last wins, so ROWS 3 followed by Rows 4 gives 4. A null value counts as a missing
  // key and is no error. The text value of "sessions" does no harm because this record has no such
  // field.
  const Case cases[] = {
      {R"({"machine_id":"m","session":"s","cols":80,"rows":24})", {"m", "s", 80, 24}},
      {R"({"MACHINE_ID":"m","Session":"s","Cols":80,"ROWS":24})", {"m", "s", 80, 24}},
      {R"({"session":"s"})", {"", "s", 0, 0}},
      {R"({"extra":{"session":"no"},"list":[1,"a",null],"session":"s","sessions":"x"})",
       {"", "s", 0, 0}},
      {R"({"session":"exact","Session":"folded"})", {"", "exact", 0, 0}},
      {R"({"Session":"folded","session":"exact"})", {"", "exact", 0, 0}},
      {R"({"cols":1,"cols":2,"ROWS":3,"Rows":4})", {"", "", 2, 4}},
      {R"({"machine_id":null,"session":null,"cols":null,"rows":null})", {}},
      {R"({"cols":-9223372036854775808})", {"", "", std::numeric_limits<int64_t>::min(), 0}},
      {"null", {}},
      {" {} ", {}},
  };
  for (const auto& c : cases) {
    errs::Error err;
    EXPECT_EQ(parse<AttachPayload>(c.payload, err), c.expected) << c.payload;
    EXPECT_FALSE(err) << c.payload << ": " << err.Text();
  }
}

// A wrong type costs only its own field: the error is kept and the other fields are still read,
// those after it included. When two fields are wrong, as in the last case, the error names just
// one, here session.
TEST(ParsePayload, WrongTypesLeaveTheFieldZeroAndFillTheRest) {
  struct Case {
    std::string payload;
    AttachPayload expected;
    std::string error;
  };
  // An integer is judged by how it is written, so 80.0 is a float although its value is whole.
  // 9223372036854775808 is one more than the largest int64_t and gets an error of its own.
  const Case cases[] = {
      {R"({"machine_id":5,"session":"s","cols":80})",
       {"", "s", 80, 0},
       "machine_id: expected a string, got an integer"},
      {R"({"session":"s","cols":"80","rows":24})",
       {"", "s", 0, 24},
       "cols: expected an integer, got a string"},
      {R"({"cols":80.0,"rows":24})", {"", "", 0, 24}, "cols: expected an integer, got a float"},
      {R"({"cols":1e400,"rows":24})", {"", "", 0, 24}, "cols: expected an integer, got a float"},
      {R"({"cols":9223372036854775808,"rows":24})", {"", "", 0, 24}, "cols: integer out of range"},
      {R"({"session":true,"rows":[24]})", {}, "session: expected a string, got a boolean"},
  };
  for (const auto& c : cases) {
    errs::Error err;
    EXPECT_EQ(parse<AttachPayload>(c.payload, err), c.expected) << c.payload;
    EXPECT_EQ(err.Text(), c.error) << c.payload;
  }
}

TEST(ParsePayload, SessionLists) {
  using List = std::optional<std::vector<SessionInfo>>;
  struct Case {
    std::string payload;
    List expected;
    std::string error;
  };
  // A missing or null list stays nullopt, while [] gives a list with no items. Items that are null
  // or of the wrong type still take their place as zero records, so positions match the text. Item
  // numbers start at 0, and only the first bad item is reported: the "c" at 2 goes unnamed.
  const Case cases[] = {
      {R"({"sessions":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"sessions":[]})", std::vector<SessionInfo>{}, ""},
      {R"({"sessions":[{"name":"a","window":"1"},null,{"NAME":"b","x":1}]})",
       std::vector<SessionInfo>{{"a", "1"}, {}, {"b", ""}}, ""},
      {R"({"sessions":{"name":"a"}})", std::nullopt, "sessions: expected an array, got an object"},
      {R"({"sessions":[{"name":"a"},{"name":2,"window":"w"},"c"]})",
       std::vector<SessionInfo>{{"a", ""}, {"", "w"}, {}},
       "sessions: item 1: name: expected a string, got an integer"},
  };
  for (const auto& c : cases) {
    errs::Error err;
    EXPECT_EQ(parse<SessionListPayload>(c.payload, err).Sessions, c.expected) << c.payload;
    EXPECT_EQ(err.Text(), c.error) << c.payload;
  }
}

TEST(ParsePayload, DataMustBeBase64) {
  struct Case {
    std::string payload;
    InputPayload expected;
    std::string error;
  };
  // Data holds the decoded bytes: bA== is the single byte 108, the letter l. A failure leaves it
  // empty, even in "bA==!" where a good group came first. The offset counts within the base64
  // text, not the payload, hence 4 for the exclamation mark.
  const Case cases[] = {
      {R"({"session":"w","data":"bA=="})", {"w", "l"}, ""},
      {R"({"session":"w","data":"G1tB\r\n"})", {"w", "\x1b[A"}, ""},
      {R"({"session":"w","data":""})", {"w", ""}, ""},
      {R"({"session":"w","data":null})", {"w", ""}, ""},
      {R"({"session":"w","data":"bA="})", {"w", ""}, "data: invalid base64 at offset 0"},
      {R"({"data":"bA==!","session":"w"})", {"w", ""}, "data: invalid base64 at offset 4"},
      {R"({"session":"w","data":[108]})", {"w", ""}, "data: expected a string, got an array"},
  };
  for (const auto& c : cases) {
    errs::Error err;
    EXPECT_EQ(parse<InputPayload>(c.payload, err), c.expected) << c.payload;
    EXPECT_EQ(err.Text(), c.error) << c.payload;
  }
}

// Without an object no field can be read, so the record stays all zero. An empty text is an error,
// unlike the text null, which gives a zero record and no error.
TEST(ParsePayload, PayloadThatIsNotAnObject) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},  // the message had no payload
      {"5", "payload is an integer, not an object"},
      {R"("name")", "payload is a string, not an object"},
      {"[]", "payload is an array, not an object"},
      {R"({"name":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    errs::Error err;
    EXPECT_EQ(parse<SessionCreatePayload>(c.payload, err), SessionCreatePayload{}) << c.payload;
    EXPECT_EQ(err.Text(), c.error) << c.payload;
  }
}

TEST(ParsePayload, ResetsTheRecordFirst) {
  // Both fields start out filled and the payload names just one. Without the reset the old command
  // would survive next to the new name.
  SessionCreatePayload out{"old", "old"};
  const Message m{"t", R"({"name":"new"})"};
  EXPECT_FALSE(m.ParsePayload(out));
  EXPECT_EQ(out, (SessionCreatePayload{"new", ""}));
}

// A decoded message keeps its payload parsed; reading it gives what parsing its text gives.
template <class T>
void expectSameAsFromText(const Message& decoded, std::string_view payload) {
  T fromText, fromDecoded;
  // This Message has never been through Decode, so it has only its text to read; the one passed in
  // takes the other path. The error texts are compared too, since both paths must choose the same
  // error when several fields are wrong.
  const errs::Error textErr = Message{"t", std::string(payload)}.ParsePayload(fromText);
  const errs::Error decodedErr = decoded.ParsePayload(fromDecoded);
  EXPECT_EQ(fromDecoded, fromText) << payload;
  EXPECT_EQ(decodedErr.Text(), textErr.Text()) << payload;
}

TEST(ParsePayload, DecodedMessagesReadAsTheirText) {
  // One payload serves three records, so it can be good for one and wrong for another: data of
  // [108] is an error for InputPayload and an unknown key for AttachPayload.
  const std::string payloads[] = {
      R"({"machine_id":"m","session":"s","cols":80,"rows":24,"data":"bA=="})",
      R"({"Session":"folded","session":"exact","COLS":1,"Cols":2,"cols":3,"cols":4})",
      R"({"SESSION":"a","Session":"b","SESSION":"c","ROWS":1,"Rows":2,"ROWS":3})",
      R"({"machine_id":5,"cols":1e400,"rows":9223372036854775808,"session":true})",
      R"({"session":null,"data":"bA=","sessions":[{"name":"a"},null,{"NAME":2},"c"]})",
      R"({"sessions":{"name":"a"},"data":[108]})",
      "null",
      "5",
      R"("name")",
      "[]",
      "{ }",
  };
  for (const auto& payload : payloads) {
    auto decoded = Decode(R"({"type":"t","payload":)" + payload + "}");
    ASSERT_TRUE(decoded.ok()) << payload << ": " << decoded.error().Text();
    EXPECT_EQ(decoded->Payload, payload);
    // The three records are read in turn from the same message, so reading a payload must not use
    // it up.
    expectSameAsFromText<AttachPayload>(*decoded, payload);
    expectSameAsFromText<InputPayload>(*decoded, payload);
    expectSameAsFromText<SessionListPayload>(*decoded, payload);
  }

  // A message without a payload has nothing parsed to keep, and must fail just as an empty text
  // does.
  auto none = Decode(R"({"type":"detach"})");
  ASSERT_TRUE(none.ok());
  expectSameAsFromText<SessionClosePayload>(*none, "");
}

// With several payload keys the text and the parsed form must come from the same one. The session
// letter tells which was kept: an exact "payload" over later ones in other case, otherwise the
// last.
TEST(ParsePayload, DecodedPayloadIsTheOneKept) {
  struct Case {
    std::string text;
    std::string session;
  };
  const Case cases[] = {
      {R"({"payload":{"session":"a"},"PAYLOAD":{"session":"b"},"Payload":{"session":"c"}})", "a"},
      {R"({"Payload":{"session":"b"},"PAYLOAD":{"session":"c"}})", "c"},
      {R"({"payload":{"session":"a"},"payload":{"session":"b"}})", "b"},
  };
  for (const auto& c : cases) {
    auto decoded = Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded->Payload, R"({"session":")" + c.session + R"("})");
    // This record has no session field, so the key is ignored and the name stays empty without an
    // error.
    SessionClosePayload out;
    EXPECT_FALSE(decoded->ParsePayload(out)) << c.text;
    EXPECT_EQ(out.Name, "");
    InputPayload input;
    EXPECT_FALSE(decoded->ParsePayload(input)) << c.text;
    EXPECT_EQ(input.Session, c.session) << c.text;
  }
}

TEST(ParsePayload, CopiesOfADecodedMessageOutliveIt) {
  Message copy;
  {
    // 3000 characters are far more than a string stores inline, so a copy that still pointed into
    // the original would read freed memory once the block ends.
    auto decoded = Decode(R"({"type":"input","payload":{"session":")" + std::string(3000, 'w') +
                          R"(","data":"bA=="}})");
    ASSERT_TRUE(decoded.ok());
    copy = *decoded;
  }
  InputPayload out;
  EXPECT_FALSE(copy.ParsePayload(out));
  EXPECT_EQ(out, (InputPayload{std::string(3000, 'w'), "l"}));
}

// Every record survives NewMessage, Encode, Decode and ParsePayload unchanged.
template <class T>
void expectRoundTrip(const T& original) {
  const Message made = NewMessage("kind", original);
  const std::string text = Encode(made);
  auto decoded = Decode(text);
  // The ASSERT returns from this helper only, so a record that fails does not keep the caller from
  // trying the next ones.
  ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().Text();
  // Comparing the messages first shows whether a difference arose in the envelope or in reading
  // the record.
  EXPECT_EQ(*decoded, made) << text;
  T back;
  EXPECT_FALSE(decoded->ParsePayload(back)) << text;
  EXPECT_EQ(back, original) << text;
}

TEST(RoundTrip, EveryRecord) {
  // These bytes include NUL and sequences that are not UTF-8, which come through because data
  // travels as base64.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);

  expectRoundTrip(SessionInfo{"n<a>me", "0: \"sh\"\t&"});
  expectRoundTrip(
      BridgeHelloPayload{"1.0", "h\xc3\xa9st", "linux", std::vector<SessionInfo>{{"a", "b"}, {}}});
  // A list that is nullopt must not come back as an empty one, nor the empty one below as nullopt.
  expectRoundTrip(BridgeHelloPayload{"", "", "", std::nullopt});
  expectRoundTrip(BridgeReadyPayload{"id\n", "\xe2\x80\xa8name"});
  expectRoundTrip(SessionListPayload{std::vector<SessionInfo>{}});
  expectRoundTrip(SessionCreatePayload{"a", "echo \\ hi"});
  expectRoundTrip(SessionCreatePayload{"a", ""});
  expectRoundTrip(SessionClosePayload{"\x01"});
  // The largest int64_t would be rounded if it passed through a double, which is exact only up to
  // 2^53.
  expectRoundTrip(AttachPayload{"m", "s", -1, std::numeric_limits<int64_t>::max()});
  expectRoundTrip(AttachPayload{});
  expectRoundTrip(InputPayload{"w", everyByte});
  expectRoundTrip(InputPayload{"", ""});
  // 256 bytes are 85 groups of three and one byte over, padded with "=="; the added x makes it two
  // over, padded with a single "=".
  expectRoundTrip(OutputPayload{"\x7f", everyByte + "x"});
  // 1 << 16 is 65,536, one more than 16 bits hold: the protocol carries it whole.
  expectRoundTrip(ResizePayload{"s", 0, 1 << 16});
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// An output message read without decoding its bytes gives the same session and the same error as
// ParsePayload, and its text decodes to the same bytes.
TEST(ReadOutputText, AgreesWithParsePayload) {
  const std::string payloads[] = {
      R"({"session":"w","data":"bA=="})",
      R"({"SESSION":"w","Data":"G1tB"})",
      R"({"session":"w","data":"G1tB\r\n"})",
      R"({"session":"w","data":"bR=="})",
      R"({"session":"w","data":"b\/8="})",
      R"({"session":"w"})",
      R"({"session":"w","data":null})",
      R"({"session":"w","data":"bA="})",
      R"({"data":"bA==!","session":"w"})",
      R"({"session":"w","data":[108]})",
      R"({"session":7,"data":"%%"})",
      R"({"data":"bA=="})",
      R"(null)",
      R"([1])",
      R"("text")",
  };
  for (const auto& payload : payloads) {
    auto m = Decode(R"({"type":"output","payload":)" + payload + "}");
    ASSERT_TRUE(m) << payload;
    OutputPayload parsed;
    const errs::Error err = m->ParsePayload(parsed);
    auto text = ReadOutputText(*m);
    ASSERT_EQ(!err, static_cast<bool>(text)) << payload;
    if (err) {
      EXPECT_EQ(text.error().Text(), err.Text()) << payload;
      continue;
    }
    EXPECT_EQ(text->Session, parsed.Session) << payload;
    std::string bytes;
    ASSERT_FALSE(Base64Decode(text->Data, bytes)) << payload;
    EXPECT_EQ(bytes, parsed.Data) << payload;
  }
  auto bare = Decode(R"({"type":"output"})");
  ASSERT_TRUE(bare);
  OutputPayload parsed;
  EXPECT_EQ(ReadOutputText(*bare).error().Text(), bare->ParsePayload(parsed).Text());
}

}  // namespace
}  // namespace protocol
