#pragma once

#include <string>

#include "db/value.h"
#include "frame/json_writer.h"

// Answers written straight from result rows, through the records' AppendJson,
// with no JSON tree in between.
namespace talent::model {

// The rows as an array of records; `[]` when there are none.
template <class Record>
void AppendRecords(std::string& out, const db::Rows& rows) {
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    Record::FromRow(rows[i]).AppendJson(out);
  }
  out.push_back(']');
}

// The rows as an array of records, or null when there are none.
template <class Record>
void AppendRecordsOrNull(std::string& out, const db::Rows& rows) {
  if (rows.empty()) {
    out.append("null");
  } else {
    AppendRecords<Record>(out, rows);
  }
}

template <class Record>
frame::JsonText RecordsOrNull(const db::Rows& rows) {
  frame::JsonText text;
  AppendRecordsOrNull<Record>(text.text, rows);
  return text;
}

template <class Record>
frame::JsonText RecordText(const db::Row& row) {
  frame::JsonText text;
  Record::FromRow(row).AppendJson(text.text);
  return text;
}

}  // namespace talent::model
