// The SQL generator with the records of a real record set: encrypted columns
// written through generated INSERT and UPDATE statements and read back
// through the record set and a generated refresh, the stored values checked
// by the server itself; the cached-updates flags the generator reads; the
// service's queries of parameter numbers and names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/LxEncryption.h"
#include "access/MvSQLGenerator.h"
#include "pgvalues/PgDataTypes.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLGenerator.h"
#include "transport/LxHash.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

// Runs one statement through a command of its own that is dropped on return. The tests create
// their tables as TEMP, which only the creating session can see, so the setup here and the later
// reads must go through the same connection.
void Exec(TPgSQLConnection& c, const std::string& sql) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  cmd->Execute();
}

// A service over two record buffers, with answers a test may change.
class TRecordService : public TSQLGeneratorService {
 public:
  // The service keeps the addresses of the caller's two buffer pointers, not the buffers. A test
  // can therefore point oldBuf or newBuf at another record and the generator sees it at its next
  // call, but both pointer variables must outlive the generator.
  TRecordService(TLxRecordSet* rs, void** oldBuf, void** newBuf) : FRecordSet(rs), FOld(oldBuf), FNew(newBuf) {}
  // The new service shares the record set and the two buffer slots, while the public answers below
  // start again from their defaults.
  std::unique_ptr<TSQLGeneratorService> NewService() const override {
    return std::make_unique<TRecordService>(FRecordSet, FOld, FNew);
  }
  void* GetOldRecBuf() override { return *FOld; }
  void* GetNewRecBuf() override { return *FNew; }
  void GetSQL(std::string& text) override { text = FRecordSet->GetCommand()->GetSQL(); }
  void GetFinalSQL(std::string& text) override { text = FRecordSet->GetCommand()->GetFinalSQL(); }
  void GetExtraSQL(std::string& text) override { text.clear(); }
  int32_t GetParamNumberBase() override { return ParamNumberBase; }
  int32_t GetMaxParamNameLength() override { return MaxParamNameLength; }
  void GetOldParamPrefix(std::string& text) override { text = OldParamPrefix; }

  // The number of parameters assumed to stand in front: with 0 the markers begin at $1, with 3 at
  // $4. A maximum name length of 0 sets no limit, and an empty prefix leaves the generator's own
  // "Old_" in use.
  int32_t ParamNumberBase = 0;
  int32_t MaxParamNameLength = 0;
  std::string OldParamPrefix;

 private:
  TLxRecordSet* FRecordSet;
  void** FOld;
  void** FNew;
};

// What the owner of a record set does with a generated statement: one
// parameter per item, of the field's type, encrypting through the field's
// handler, with the value of the old or the new buffer (blobs by object).
void BindItems(TLxCommand& cmd, TLxRecordSet& rs, const std::string& sql, const TMvParamsInfo& info, void* oldBuf,
               void* newBuf) {
  // Parsing is switched off before the text is set, because the parameters are added by hand in
  // the loop below and the text already carries its final markers.
  cmd.SetProp(prNoParamParsing, true);
  cmd.SetSQL(sql);
  // The order of the items is the order of the markers: item 0 becomes $1, item 1 becomes $2.
  // Adding the parameters in another order would bind values to the wrong columns.
  for (int32_t i = 0; i < info.Count(); ++i) {
    const TMvParamInfo* item = info.GetItem(i);
    // An UPDATE mixes both buffers: in "SET name = $1 WHERE id = $2" the first item reads the new
    // record and the second, marked Old, the old one.
    void* buf = item->Old ? oldBuf : newBuf;
    TParamDesc* p = cmd.AddParam();
    p->SetName(item->ParamName);
    uint16_t type = item->Field->GetDataType();
    // The extended string types are declared to the parameter as their plain counterparts; the
    // value itself travels as a Variant below.
    if (type == dtExtString) type = dtString;
    if (type == dtExtWideString) type = dtWideString;
    p->SetDataType(type);
    // An unencrypted field has an empty Encryptor, so its parameter is sent clear. Without this
    // line a generated INSERT would store clear text in the encrypted columns.
    if (auto* lx = dynamic_cast<TLxFieldDesc*>(item->Field)) p->SetEncryptor(lx->Encryptor);
    if (rs.GetNull(item->Field, buf)) {
      p->SetNull(true);
    } else if (item->Field->GetIsBlob()) {
      // The record's own blob object is handed over instead of its text, so the record's complex
      // fields must stay alive until the statement has run.
      p->SetObject(rs.GetBlob(item->Field, buf));
      p->SetNull(false);
    } else {
      Variant v;
      rs.GetFieldAsVariant(item->Field, buf, v);
      p->SetValue(v);
    }
  }
}

// Returns the number of rows the server reports as affected. The callers expect 1, which for an
// UPDATE shows that the key condition matched exactly one row.
int64_t RunStatement(TPgSQLConnection& c, TLxRecordSet& rs, const std::string& sql, const TMvParamsInfo& info, void* oldBuf,
            void* newBuf) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  BindItems(*cmd, rs, sql, info, oldBuf, newBuf);
  cmd->Execute();
  Variant v;
  cmd->GetProp(prRowsAffected, v);
  return v.AsInt64();
}

// Two upper-case digits for each byte, high half first, so 0x4f gives "4F". The tests compare the
// result with the first 32 characters of a stored text, that is with 16 header bytes.
std::string HeaderHex() {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : FormatHeader) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The stored length of n clear bytes: AES (16-byte blocks), a SHA-256 hash.
int64_t StoredLength(int64_t n) { return 24 + 16 * ((32 + n + 8) / 16 + 1); }

// Each call builds equal settings with the same fixed key, so a value encrypted with one result
// can be decrypted with another. Record sets receive a bare pointer to the object, so the tests
// keep it alive longer than the record sets that use it.
std::unique_ptr<TValueEncryptor> Settings() {
  auto s = std::make_unique<TValueEncryptor>();
  s->SetEncryptionAlgorithm(eaAES256);
  s->SetHeaderMode(hmHeaderAndHash);
  // The hash object is registered under number 0 first, and the next line selects it by that same
  // number.
  s->SetHashObject(0, std::make_unique<THash_SHA2_256>());
  s->SetHashAlgorithm(0);
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  s->SetKey(key);
  return s;
}

// An open record set over sql (its table the updating table) whose fields
// of `encrypted` are encrypted with settings.
std::unique_ptr<TLxRecordSet> OpenRecordSet(TPgSQLConnection& c, const std::string& sql, TValueEncryptor* settings,
                                            const std::string& encrypted, const std::string& keyFields = "id") {
  std::unique_ptr<TLxRecordSet> rs = c.NewRecordSet();
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  // The properties and the encryption must be set before Open, since the field descriptors are
  // made there and receive their encryption handlers at that time.
  rs->SetProp(prFieldOrigins, true);
  rs->SetProp(prKeyFields, keyFields);
  rs->SetEncryption(settings, encrypted);
  rs->Open();
  rs->SetProp(prUpdatingTable, std::string());
  return rs;
}

// The rows of a record set, each as its fields' texts joined by "|".
std::vector<std::string> Texts(TLxRecordSet& rs) {
  std::vector<std::string> rows;
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  // The end is tested after each fetch and before the record is used, so an empty record set gives
  // an empty vector and not one row of stale buffer contents.
  for (rs.GetNextRecord(rec); !rs.GetEOF(); rs.GetNextRecord(rec)) {
    std::string row;
    for (int32_t i = 0; i < rs.GetFields().Count(); ++i) {
      TFieldDesc* f = rs.GetFields().GetItems(i);
      if (i > 0) row += "|";
      // The null flag is asked first, so a null shows as "NULL" and stays distinct from an empty
      // string, which adds nothing between the bars.
      if (rs.GetNull(f, rec)) {
        row += "NULL";
      } else if (f->GetIsBlob()) {
        row += rs.GetBlob(f, rec)->GetAsString();
      } else {
        Variant v;
        rs.GetFieldAsVariant(f, rec, v);
        row += v.AsString();
      }
    }
    rows.push_back(row);
  }
  rs.FreeRecBuf(rec);
  return rows;
}

// The first row of a record set into a buffer of its own.
void* FirstRow(TLxRecordSet& rs) {
  // The caller owns the returned buffer and gives it back with FreeRecBuf. On an empty record set
  // the expectation fails but the buffer is still returned.
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  rs.GetNextRecord(rec);
  EXPECT_FALSE(rs.GetEOF());
  return rec;
}

// Takes the hexadecimal text as a text column stores it. The size passed is the count of digits,
// not of the bytes they spell, which is half as many.
std::string Decrypted(TValueEncryptor& settings, const std::string& storedHex) {
  Variant result;
  int32_t size = static_cast<int32_t>(storedHex.size());
  TLxEncryptorUtils::DecryptFieldValue(settings, storedHex.data(), ectString, result, size);
  return result.AsString();
}

}  // namespace

// ---- encrypted columns ------------------------------------------------------------

TEST(PgGeneratorRecordTest, EncryptedColumnsAreWrittenEncryptedAndReadBackClear) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  // The varchar column needs room for the encrypted form, which is much longer than the clear
  // value: the 13 UTF-8 bytes of the name below become 176 characters.
  Exec(*c, "CREATE TEMP TABLE ge_enc (id int PRIMARY KEY, name varchar(400), note text, data bytea, qty int)");
  auto settings = Settings();
  const std::string sql = "SELECT id, name, note, data, qty FROM ge_enc";
  // The list mixes case and has blanks around a separator. The checks below show that each entry
  // still finds its field.
  auto rs = OpenRecordSet(*c, sql, settings.get(), "name; NOTE ;data");
  // The named fields carry both handlers; the others none.
  for (const char* name : {"name", "note", "data"}) {
    auto* f = static_cast<TLxFieldDesc*>(rs->FieldByName(name));
    EXPECT_TRUE(f->Encryptor && f->Decryptor) << name;
  }
  for (const char* name : {"id", "qty"}) {
    auto* f = static_cast<TLxFieldDesc*>(rs->FieldByName(name));
    EXPECT_FALSE(f->Encryptor || f->Decryptor) << name;
  }
  // Encryption leaves the field types as the columns declare them: the application sees a string,
  // a memo and a blob, not the hexadecimal form.
  EXPECT_EQ(rs->FieldByName("name")->GetDataType(), dtString);
  EXPECT_EQ(rs->FieldByName("note")->GetDataType(), dtMemo);
  EXPECT_EQ(rs->FieldByName("data")->GetDataType(), dtBlob);

  // INSERT of a new record.
  const std::string name = "Grüße, Welt";
  const std::string note(300, 'n');
  // The explicit length is needed because the first byte is zero; without it the string would be
  // constructed empty.
  const std::string data("\x00\x01\xfe\xff raw", 8);
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->InitRecord(rec);
  // The blob fields need their objects before GetBlob can be used to fill them, so this comes
  // before the note and data assignments.
  rs->CreateComplexFields(rec, true);
  rs->PutFieldAsVariant(rs->FieldByName("id"), rec, Variant(int32_t{1}));
  rs->PutFieldAsVariant(rs->FieldByName("name"), rec, Variant(name));
  rs->GetBlob(rs->FieldByName("note"), rec)->SetAsString(note);
  // Filling the blob object does not go through PutFieldAsVariant, so the null flag is cleared by
  // hand. BindItems looks at that flag first and would send NULL while it is set.
  rs->SetNull(rs->FieldByName("note"), rec, false);
  rs->GetBlob(rs->FieldByName("data"), rec)->SetAsString(data);
  rs->SetNull(rs->FieldByName("data"), rec, false);
  rs->PutFieldAsVariant(rs->FieldByName("qty"), rec, Variant(int32_t{5}));
  void* oldBuf = rec;
  void* newBuf = rec;
  TCustomPgSQLGenerator g(std::make_unique<TRecordService>(rs.get(), &oldBuf, &newBuf));
  g.SetRecordSet(rs.get());
  TMvParamsInfo info;
  std::string insert;
  g.GenerateSQL(info, skInsert, insert, -1, false);
  EXPECT_EQ(insert, "INSERT INTO ge_enc\r\n  (id, name, note, data, qty)\r\nVALUES\r\n  ($1, $2, $3, $4, $5)");
  EXPECT_EQ(RunStatement(*c, *rs, insert, info, oldBuf, newBuf), 1);
  // The blob objects are released while the buffer that refers to them still exists, and only
  // after the statement has read them.
  rs->FreeComplexFields(rec, true);
  rs->FreeRecBuf(rec);

  // What the table holds, by the server's own reading: the encrypted format
  // (header, then the region), hexadecimal for the text columns and raw for
  // bytea; the plain columns as they were.
  const std::string header = HeaderHex();
  const std::string storedName = c->QueryValue("SELECT name FROM ge_enc WHERE id = 1");
  const std::string storedNote = c->QueryValue("SELECT note FROM ge_enc WHERE id = 1");
  EXPECT_EQ(storedName.substr(0, 32), header);
  EXPECT_EQ(storedNote.substr(0, 32), header);
  // The name has 13 bytes: (32 + 13 + 8) / 16 is 3 in whole numbers, plus 1 gives 4 blocks, so 24
  // + 64 = 88 bytes are stored. Two hexadecimal digits for each byte make a length of 176.
  EXPECT_EQ(c->QueryValue("SELECT length(name) FROM ge_enc WHERE id = 1"),
            std::to_string(2 * StoredLength(static_cast<int64_t>(name.size()))));
  EXPECT_EQ(c->QueryValue("SELECT length(note) FROM ge_enc WHERE id = 1"),
            std::to_string(2 * StoredLength(static_cast<int64_t>(note.size()))));
  // The server's encode gives lower-case digits while HeaderHex gives upper-case ones, hence the
  // upper().
  EXPECT_EQ(c->QueryValue("SELECT upper(encode(substr(data, 1, 16), 'hex')) FROM ge_enc WHERE id = 1"), header);
  // The 8 data bytes fill the blocks exactly, 32 + 8 + 8 = 48, and a further whole block is added:
  // 24 + 64 = 88 bytes. They are not doubled, since bytea holds them raw.
  EXPECT_EQ(c->QueryValue("SELECT octet_length(data) FROM ge_enc WHERE id = 1"),
            std::to_string(StoredLength(static_cast<int64_t>(data.size()))));
  EXPECT_EQ(c->QueryValue("SELECT name ~ '^[0-9A-F]+$' AND note ~ '^[0-9A-F]+$' FROM ge_enc"), "t");
  EXPECT_EQ(c->QueryValue("SELECT qty FROM ge_enc WHERE id = 1"), "5");
  EXPECT_EQ(Decrypted(*settings, storedName), name);
  EXPECT_EQ(Decrypted(*settings, storedNote), note);

  // Read back: clear through the record set with the settings, stored form
  // without them.
  rs->Close();
  // The reopened record set fetches the inserted row from the server. The encryption settings
  // given before the first Open still apply.
  rs->Open();
  EXPECT_EQ(Texts(*rs), (std::vector<std::string>{"1|" + name + "|" + note + "|" + data + "|5"}));
  {
    auto plain = OpenRecordSet(*c, sql, nullptr, "");
    const std::vector<std::string> rows = Texts(*plain);
    ASSERT_EQ(rows.size(), 1u);
    // The 2 covers the "1|" of the id column. Only the start of the row is compared, as the
    // encrypted note and data follow it.
    EXPECT_EQ(rows[0].substr(0, 2 + storedName.size()), "1|" + storedName);
  }

  // UPDATE of the changed column only: the new value goes encrypted.
  oldBuf = FirstRow(*rs);
  rs->AllocRecBuf(newBuf);
  // A flat copy, so the blob fields of both buffers refer to the same objects and count as
  // unchanged. Only the name assigned below differs between the two records.
  std::memcpy(newBuf, oldBuf, static_cast<size_t>(rs->GetRecordSize()));
  rs->PutFieldAsVariant(rs->FieldByName("name"), newBuf, Variant(std::string("renamed")));
  std::string update;
  // The last argument, true here, limits the SET list to columns that differ between the old and
  // the new buffer. With false, as for the service's queries further down, unchanged columns are
  // listed too.
  g.GenerateSQL(info, skUpdate, update, -1, true);
  EXPECT_EQ(update, "UPDATE ge_enc\r\nSET\r\n  name = $1\r\nWHERE\r\n  id = $2");
  EXPECT_EQ(RunStatement(*c, *rs, update, info, oldBuf, newBuf), 1);
  const std::string updatedName = c->QueryValue("SELECT name FROM ge_enc WHERE id = 1");
  EXPECT_EQ(updatedName.substr(0, 32), header);
  EXPECT_EQ(Decrypted(*settings, updatedName), "renamed");
  EXPECT_EQ(c->QueryValue("SELECT note FROM ge_enc WHERE id = 1"), storedNote);

  // Refresh: the select list names the encrypted columns' aliases; the row
  // it reads is encrypted, and clear through a record set that decrypts
  // those aliases.
  std::string refresh;
  g.GenerateSQL(info, skRefresh, refresh, -1, false);
  EXPECT_EQ(refresh,
            "SELECT id AS _0, name AS _1, note AS _2, data AS _3, qty AS _4 FROM ge_enc\r\nWHERE\r\n  id = $1");
  // The aliases are numbered by field position from 0: id is _0, so name, note and data are _1 to
  // _3. Neither id nor qty is encrypted, and _0 and _4 are absent.
  EXPECT_EQ(g.GetEncryptedAliases(), "_1;_2;_3");
  for (bool decrypt : {true, false}) {
    SCOPED_TRACE(decrypt);
    std::unique_ptr<TLxRecordSet> fresh = c->NewRecordSet();
    fresh->SetConnection(c.get());
    // The values come from the fields of rs, while the text and parameters go to the command of
    // the fresh record set. This has to be done before it is opened.
    BindItems(*fresh->GetCommand(), *rs, refresh, info, oldBuf, newBuf);
    fresh->SetEncryption(decrypt ? settings.get() : nullptr, g.GetEncryptedAliases());
    fresh->Open();
    const std::vector<std::string> rows = Texts(*fresh);
    ASSERT_EQ(rows.size(), 1u);
    if (decrypt)
      EXPECT_EQ(rows[0], "1|renamed|" + note + "|" + data + "|5");
    else
      EXPECT_EQ(rows[0].substr(0, 2 + updatedName.size()), "1|" + updatedName);
    fresh->Close();
  }
  // Without an alias (raw field mode) there is nothing to list.
  g.SetRawFieldMode(true);
  g.GenerateSQL(info, skRefresh, refresh, -1, false);
  g.SetRawFieldMode(false);
  EXPECT_EQ(g.GetEncryptedAliases(), "");
  rs->FreeRecBuf(newBuf);
  rs->FreeRecBuf(oldBuf);
  rs->Close();
}

// A memo parameter given its value (not a blob object) is encrypted into
// the text form a text column stores and reads back.
TEST(PgGeneratorRecordTest, MemoParameterValuesAreStoredAsTheEncryptedText) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  Exec(*c, "CREATE TEMP TABLE ge_memo (id int PRIMARY KEY, note text)");
  auto settings = Settings();
  // The record set is opened on the empty table to supply the field's encryptor, and opened again
  // after the insert to read the row back.
  auto rs = OpenRecordSet(*c, "SELECT id, note FROM ge_memo", settings.get(), "note");
  auto* note = static_cast<TLxFieldDesc*>(rs->FieldByName("note"));
  ASSERT_EQ(note->GetDataType(), dtMemo);
  const std::string clear = "a memo of Grüße, set by value";
  std::unique_ptr<TLxCommand> cmd = c->NewCommand();
  cmd->SetConnection(c.get());
  cmd->SetProp(prNoParamParsing, true);
  cmd->SetSQL("INSERT INTO ge_memo VALUES (1, $1)");
  TParamDesc* p = cmd->AddParam();
  p->SetName("note");
  // Declared as a memo but given a Variant below, so the value takes another way through the
  // parameter than the blob objects that BindItems passes.
  p->SetDataType(dtMemo);
  p->SetEncryptor(note->Encryptor);
  p->SetValue(Variant(clear));
  cmd->Execute();
  const std::string stored = c->QueryValue("SELECT note FROM ge_memo WHERE id = 1");
  EXPECT_EQ(stored.substr(0, 32), HeaderHex());
  EXPECT_EQ(c->QueryValue("SELECT note ~ '^[0-9A-F]+$' FROM ge_memo"), "t");
  EXPECT_EQ(Decrypted(*settings, stored), clear);
  rs->Close();
  rs->Open();
  EXPECT_EQ(Texts(*rs), (std::vector<std::string>{"1|" + clear}));
  rs->Close();
}

TEST(PgGeneratorRecordTest, KeyParametersOfSmartFetchEncryptAsTheirColumn) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  Exec(*c, "CREATE TEMP TABLE ge_smart (id int, name varchar(400))");
  auto settings = Settings();
  // A stored value written by another client: its encrypted form.
  Variant stored;
  {
    const std::string clear = "alpha";
    int32_t size = static_cast<int32_t>(clear.size());
    // Encrypting as ectString yields hexadecimal text, the form a varchar column holds. Having no
    // quotes in it, it can be joined into the INSERT literal as it stands.
    TLxEncryptorUtils::EncryptFieldValue(*settings, clear.data(), ectString, stored, size);
  }
  Exec(*c, "INSERT INTO ge_smart VALUES (1, '" + stored.AsString() + "')");
  // The encrypted column is also the key here, so the generated condition compares name and its
  // parameter has to be encrypted.
  auto rs = OpenRecordSet(*c, "SELECT id, name FROM ge_smart", settings.get(), "name", "name");
  // Both buffers are null: the key value comes from the record set item passed to
  // GenerateSmartFetchDataSQL, not from the service's records.
  void* none = nullptr;
  TCustomPgSQLGenerator g(std::make_unique<TRecordService>(rs.get(), &none, &none));
  g.SetRecordSet(rs.get());
  TSmartFetchInfo split;
  g.PrepareSmartFetchDataSQL(rs->GetCommand()->GetFinalSQL(), split);
  TMvParamsInfo info;
  std::string sql;
  g.GenerateSmartFetchDataSQL(split, info, sql, 1, rs->GetFirstItem());
  EXPECT_EQ(sql, "SELECT id, name FROM ge_smart\r\nWHERE ((name=$1)) ");
  // The parameter is found in the record set's own command, so the checks look there and not in
  // info.
  ASSERT_EQ(rs->GetCommand()->GetParams().Count(), 1);
  TParamDesc* p = rs->GetCommand()->GetParams().GetItem(0);
  EXPECT_TRUE(static_cast<bool>(p->GetEncryptor()));
  Variant v;
  p->GetValue(v);
  // The record holds the clear key; its parameter the encrypted form.
  EXPECT_EQ(v.AsString().substr(0, 32), HeaderHex());
  EXPECT_EQ(Decrypted(*settings, v.AsString()), "alpha");
  rs->Close();
}

TEST(PgGeneratorRecordTest, StoredValuesThatAreNotEncryptedOrAreCorrupt) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  Exec(*c, "CREATE TEMP TABLE ge_bad (id int, name varchar(400))");
  auto settings = Settings();
  Variant good;
  {
    const std::string clear = "kept";
    int32_t size = static_cast<int32_t>(clear.size());
    TLxEncryptorUtils::EncryptFieldValue(*settings, clear.data(), ectString, good, size);
  }
  const std::string hex = good.AsString();
  // The last hexadecimal digit of the hash changed.
  std::string badHash = hex;
  // A final '0' becomes '1' and any other digit becomes '0', so the digit does change and the text
  // remains valid hexadecimal of the same length.
  badHash.back() = badHash.back() == '0' ? '1' : '0';
  const std::string sql = "SELECT id, name FROM ge_bad ORDER BY id";
  struct {
    const char* What;
    std::string Stored;
    std::string Read;   // the value read, when the fetch succeeds
    std::string Error;  // the message of the failed fetch
  } cases[] = {
      {"encrypted", hex, "kept", ""},
      {"stored before encryption was switched on", "plain text", "plain text", ""},
      {"hash changed", badHash, "", "Encrypted data is corrupt - Invalid hash"},
      {"region cut short", hex.substr(0, hex.size() - 2), "", "Invalid encrypted data size"},
  };
  // The cases start from "kept", 4 bytes: (32 + 4 + 8) / 16 is 2, plus 1 gives 3 blocks, so 24 +
  // 48 = 72 bytes or 144 digits. The case cut short loses two digits, which is one byte, and its
  // region no longer ends on a block boundary. Text without the header is returned unchanged.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    Exec(*c, "DELETE FROM ge_bad");
    Exec(*c, "INSERT INTO ge_bad VALUES (1, '" + k.Stored + "')");
    std::unique_ptr<TLxRecordSet> rs = c->NewRecordSet();
    rs->SetConnection(c.get());
    rs->SetSQL(sql);
    rs->SetEncryption(settings.get(), "name");
    try {
      rs->Open();
      // Reached only when Open succeeded, so a case that expects an error fails here: the corrupt
      // value must be reported while opening. An unexpected exception fails in the handler, where
      // the expected message is empty.
      EXPECT_EQ(k.Error, "") << "opened";
      EXPECT_EQ(Texts(*rs), (std::vector<std::string>{"1|" + k.Read}));
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(), k.Error);
    }
    rs->Close();
  }
  // A field of a type that cannot be encrypted is refused when the fields
  // are made.
  std::unique_ptr<TLxRecordSet> rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  rs->SetSQL(sql);
  rs->SetEncryption(settings.get(), "id");
  try {
    rs->Open();
    ADD_FAILURE() << "opened";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Data type can't be encrypted: " + std::to_string(dtInt32));
  }
}

// ---- cached updates -----------------------------------------------------------------

TEST(PgGeneratorRecordTest, CachedUpdatesAreAppliedWithTheirChangedBlobsAndOldKeys) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  Exec(*c, "CREATE TEMP TABLE ge_cache (id int PRIMARY KEY, note text, qty int)");
  Exec(*c, "INSERT INTO ge_cache VALUES (1, 'first', 5), (2, 'second', 7)");
  auto rs = OpenRecordSet(*c, "SELECT id, note, qty FROM ge_cache ORDER BY id", nullptr, "");
  // From here on, posted changes are held in the record set and reach the table only through
  // ApplyUpdates.
  rs->SetCachedUpdates(true);
  void* applyNew = nullptr;
  void* applyOld = nullptr;
  rs->AllocRecBuf(applyNew);
  rs->AllocRecBuf(applyOld);
  // The record set fills these two buffers for the row being applied, and the callback reads them.
  // They are registered before ApplyUpdates and freed only after the record set is closed.
  rs->SetApplyBuffers(applyNew, applyOld);
  void* oldBuf = nullptr;
  void* newBuf = nullptr;
  TCustomPgSQLGenerator g(std::make_unique<TRecordService>(rs.get(), &oldBuf, &newBuf));
  g.SetRecordSet(rs.get());

  // Edits: row 1 gets a new key and a new note; row 2 a new quantity only.
  auto edit = [&](int32_t row, const char* field, const Variant& value) {
    rs->SetToBegin();
    // Rows count from 1: starting before the first record, row 2 takes two steps. The null buffer
    // moves the position without copying a record out.
    for (int32_t i = 0; i < row; ++i) rs->GetNextRecord(nullptr);
    void* rec = nullptr;
    rs->AllocRecBuf(rec);
    std::memcpy(rec, TBlockManager::GetRecordPtr(rs->GetCurrentItem()), static_cast<size_t>(rs->GetRecordSize()));
    // The flat copy refers to the same blob objects as the stored record, so it takes references
    // of its own before a new value replaces one of them.
    rs->AddRefComplexFields(rec);
    rs->PutFieldAsVariant(rs->FieldByName(field), rec, value);
    rs->PostRecord(rec);
    rs->FreeRecBuf(rec);
  };
  edit(1, "note", Variant(std::string("first, edited")));
  // Both edits of row 1 merge into one pending update. The row stays first in the record set
  // although its key is now 10, because the ORDER BY was carried out by the server.
  edit(1, "id", Variant(int32_t{10}));
  edit(2, "qty", Variant(int32_t{8}));

  // Outside the apply, a refresh of an edited row finds it by its key as it
  // stands in the record set.
  rs->SetToBegin();
  rs->GetNextRecord(nullptr);
  void* current = nullptr;
  rs->AllocRecBuf(current);
  rs->GetRecord(current);
  void* rollback = nullptr;
  rs->AllocRecBuf(rollback);
  rs->GetOldRecord(rollback);
  // The current record has id 10 and the rollback record id 1. The check that the item is not Old
  // means that the key parameter takes the 10 from newBuf.
  oldBuf = rollback;
  newBuf = current;
  TMvParamsInfo info;
  std::string sql;
  g.GenerateSQL(info, skRefresh, sql, -1, false);
  ASSERT_EQ(info.Count(), 1);
  EXPECT_FALSE(info.GetItem(0)->Old);

  // The apply writes each row with what changed in it, found by its old key.
  std::vector<std::string> statements;
  std::vector<bool> refreshOld;
  // The callback captures nothing and receives only a void pointer, so what it needs travels in
  // this structure. Its pointers refer to locals of the test, which live through the ApplyUpdates
  // call.
  struct TApply {
    TPgSQLConnection* C;
    TLxRecordSet* RS;
    TCustomPgSQLGenerator* G;
    void** Old;
    void** New;
    void* ApplyOld;
    void* ApplyNew;
    std::vector<std::string>* Statements;
    std::vector<bool>* RefreshOld;
  } apply{c.get(), rs.get(), &g, &oldBuf, &newBuf, applyOld, applyNew, &statements, &refreshOld};
  rs->OnApplyRecord = TDataApplyRecordEvent(&apply, [](void* d, uint8_t kind, uint8_t& action, bool) {
    auto* a = static_cast<TApply*>(d);
    // A failed assertion leaves only this callback, before action is set; it does not end the
    // test.
    ASSERT_EQ(kind, ukModify);
    *a->Old = a->ApplyOld;
    *a->New = a->ApplyNew;
    TMvParamsInfo items;
    std::string refresh;
    a->G->GenerateSQL(items, skRefresh, refresh, -1, false);
    // During the apply, the same refresh must look for the old key, since the row is still stored
    // under it: the first row is found by 1, not by 10.
    a->RefreshOld->push_back(items.Count() == 1 && items.GetItem(0)->Old);
    std::string update;
    a->G->GenerateSQL(items, skUpdate, update, -1, true);
    a->Statements->push_back(update);
    EXPECT_EQ(RunStatement(*a->C, *a->RS, update, items, a->ApplyOld, a->ApplyNew), 1) << update;
    action = urApplied;
  });
  rs->ApplyUpdates(AllUpdateKinds);
  // For the first row $1 is 10, $2 the edited note and $3 the old key 1. For the second $1 is 8
  // and $2 is 2; its note is unchanged and therefore absent.
  EXPECT_EQ(statements, (std::vector<std::string>{"UPDATE ge_cache\r\nSET\r\n  id = $1, note = $2\r\nWHERE\r\n  id = $3",
                                                  "UPDATE ge_cache\r\nSET\r\n  qty = $1\r\nWHERE\r\n  id = $2"}));
  EXPECT_EQ(refreshOld, (std::vector<bool>{true, true}));
  // The ids are ordered as numbers, so the row renamed from 1 to 10 now comes after 2.
  EXPECT_EQ(c->QueryValue("SELECT string_agg(id || ':' || note || ':' || qty, ',' ORDER BY id) FROM ge_cache"),
            "2:second:8,10:first, edited:5");
  rs->FreeRecBuf(current);
  rs->FreeRecBuf(rollback);
  rs->Close();
  rs->FreeRecBuf(applyNew);
  rs->FreeRecBuf(applyOld);
}

// ---- the service's queries ---------------------------------------------------------

TEST(PgGeneratorRecordTest, ServiceQueriesOfParameterNumbersAndNames) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  Exec(*c, "CREATE TEMP TABLE ge_names (id int, description varchar(20))");
  Exec(*c, "INSERT INTO ge_names VALUES (1, 'one')");
  auto rs = OpenRecordSet(*c, "SELECT id, description FROM ge_names", nullptr, "");
  void* rec = FirstRow(*rs);
  // Old and new are the same record, so nothing counts as changed. The statements still set both
  // columns, because GenerateSQL is called below with false as its last argument.
  void* oldBuf = rec;
  void* newBuf = rec;
  struct {
    const char* What;
    bool Named;  // the generic generator with named markers, else "$n"
    int32_t Base;
    int32_t MaxLength;
    const char* Prefix;
    const char* Sql;
  } cases[] = {
      {"defaults", false, 0, 0, "", "UPDATE ge_names\r\nSET\r\n  id = $1, description = $2\r\nWHERE\r\n  id = $3"},
      {"three parameters in front", false, 3, 0, "",
       "UPDATE ge_names\r\nSET\r\n  id = $4, description = $5\r\nWHERE\r\n  id = $6"},
      {"a negative base counts as none", false, -2, 0, "",
       "UPDATE ge_names\r\nSET\r\n  id = $1, description = $2\r\nWHERE\r\n  id = $3"},
      {"named", true, 0, 0, "",
       "UPDATE ge_names\r\nSET\r\n  id = :id, description = :description\r\nWHERE\r\n  id = :Old_id"},
      {"another prefix of old values", true, 0, 0, "Was_",
       "UPDATE ge_names\r\nSET\r\n  id = :id, description = :description\r\nWHERE\r\n  id = :Was_id"},
      {"long names by their field number", true, 0, 5, "",
       "UPDATE ge_names\r\nSET\r\n  id = :id, description = :2\r\nWHERE\r\n  id = :Old_1"},
  };
  // In the last case the limit is 5. "description" has 11 characters and becomes its field number
  // 2, counted from 1. "id" fits, but with its prefix "Old_id" has 6, so the number replaces the
  // name and gives "Old_1".
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    auto service = std::make_unique<TRecordService>(rs.get(), &oldBuf, &newBuf);
    // The answers are set before the service is moved into the generator, which owns it from then
    // on.
    service->ParamNumberBase = k.Base;
    service->MaxParamNameLength = k.MaxLength;
    service->OldParamPrefix = k.Prefix;
    std::unique_ptr<TMvSQLGenerator> g;
    if (k.Named) {
      g = std::make_unique<TMvSQLGenerator>(std::move(service));
      // Without question marks the generic generator writes named markers such as ":id", which the
      // expected texts of the named cases rely on.
      g->SetUseQuestionMarks(false);
    } else {
      g = std::make_unique<TCustomPgSQLGenerator>(std::move(service));
    }
    g->SetRecordSet(rs.get());
    TMvParamsInfo info;
    std::string sql;
    g->GenerateSQL(info, skUpdate, sql, -1, false);
    EXPECT_EQ(sql, k.Sql);
  }
  // A prefix that is not a word would change the statement's text.
  auto service = std::make_unique<TRecordService>(rs.get(), &oldBuf, &newBuf);
  service->OldParamPrefix = "x, y";
  TMvSQLGenerator g(std::move(service));
  g.SetUseQuestionMarks(false);
  g.SetRecordSet(rs.get());
  TMvParamsInfo info;
  std::string sql;
  try {
    // The prefix is refused when a statement is generated, not when the service or the generator
    // is made, so only this call stands in the try block.
    g.GenerateSQL(info, skUpdate, sql, -1, false);
    ADD_FAILURE() << sql;
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid prefix of old-value parameters: 'x, y'");
  }
  rs->FreeRecBuf(rec);
  rs->Close();
}
