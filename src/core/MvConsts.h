// mvconsts: the generic resource strings, the one table of messages of the
// layers below the database drivers.
#pragma once

namespace mvconsts {

// The data-type mapping engine (datatypemap/LxDataTypeMap.h). Every status
// message has one "%s" for the text of the value that failed.
inline constexpr const char* sbinarytoolong = "Binary value is too long: %s";
// ConvertStatusMessages lists this group by position, so a new status needs its string here and an
// entry in the table at the matching place. ConvertStatusMessage fills in the value by replacing
// the text "%s" itself, so another specifier such as "%d" would appear unchanged in the message.
inline constexpr const char* sstringtoolong = "String value is too long: %s";
inline constexpr const char* sdatatruncated = "Date or time value was truncated: %s";
inline constexpr const char* sfractiontruncated = "Fractional part was truncated: %s";
inline constexpr const char* sinvalidbinaryvalue = "Invalid binary value: %s";
inline constexpr const char* sinvalidblobvalue = "Invalid blob value: %s";
inline constexpr const char* sinvaliddatamapping = "Value can't be converted: %s";
// The value may stand anywhere in the text, since the placeholder is searched for: "12.345 has
// invalid scale".
inline constexpr const char* sinvalidvaluescale = "%s has invalid scale";
inline constexpr const char* svaluetoolong = "Value is too long: %s";
inline constexpr const char* svalueoutofrange = "Value is out of range: %s";
inline constexpr const char* sinvalidbooleanvalue = "%s is an invalid boolean value";
inline constexpr const char* sinvalidguidvalue = "%s is an invalid GUID value";
inline constexpr const char* sinvalidintervalvalue = "%s is an invalid Interval value";
inline constexpr const char* sinvaliddatetimevalue = "%s is an invalid date or time value";
inline constexpr const char* sinvalidsqltimestampvalue = "%s is an invalid SQLTimeStamp value";
inline constexpr const char* sinvalidintegervalue = "%s is an invalid integer value";
inline constexpr const char* sinvalidnumericvalue = "%s is an invalid numeric value";
// Has no placeholder: it reports type 0 in a rule without a field name, where there is no type to
// show.
inline constexpr const char* snotdefineddbtype = "Database type is not defined";
// Receives the type's number already turned into text, because an unregistered type has no
// TypeName: "Unsupported database type: 105".
inline constexpr const char* sunsupporteddbtype = "Unsupported database type: %s";
// Receives the registered TypeName, as does the scale message below. CheckDBTypeMapping tests
// length first, so a rule that breaks both limits reports this one.
inline constexpr const char* sinvaliddblength = "Length can't be specified for the \"%s\" database type";
inline constexpr const char* sinvaliddbscale = "Scale can't be specified for the \"%s\" database type";

// The in-memory data engine (core/MemDataFilter.h).
inline constexpr const char* sillegalfilter = "Illegal filter expression";
inline constexpr const char* sfieldnotfound = "Field %s not found";

// The SQL generator (access/MvSQLGenerator.h).
inline constexpr const char* sbadtableinfoname = "TableInfo name must be provided";
inline constexpr const char* sbadstatementtype = "Bad statement type";
inline constexpr const char* snokeyfields = "Key fields not found";
inline constexpr const char* semptysqlstatement = "No SQL statement provided";
inline constexpr const char* sonlyselectallowed = "Only SELECT statement is allowed";

// The symmetric ciphers (transport/LxSymmetricAlgorithm.h).
inline constexpr const char* sgcmcannotbeused =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
// Takes a string and then two integers, the lower and upper key size in bytes, in that order. The
// text contains a CR LF and so spans two lines.
inline constexpr const char* sinvalidkeysize =
    "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
inline constexpr const char* sinvalidiv = "Invalid Initialization Vector";
inline constexpr const char* snotinitialized = "%s is not initialized. Set Key first";
inline constexpr const char* sinvalidencdata = "Encrypted data is corrupt";
inline constexpr const char* sinvalidciphermode = "Invalid cipher mode: %d";
// Here the two integers come before the name, unlike in sinvalidkeysize; arguments passed in the
// other order would not match their specifiers. A length of 20 with 16-byte blocks is such a case,
// as 4 bytes are left over.
inline constexpr const char* spartialblock =
    "Data length %d is not a multiple of the %d-byte block size of %s in ECB mode";
inline constexpr const char* sgcmivreused =
    "The GCM initialization vector was already used for an encryption. Set a new one first";
// The name comes first, followed by three integers: offset, count and size.
inline constexpr const char* sinvalidcryptrange = "Invalid data range for %s: offset %d, count %d, size %d";

// The loader (access/LxLoader.h).
inline constexpr const char* stablenamenotdefined = "TableName must be defined";

}  // namespace mvconsts
