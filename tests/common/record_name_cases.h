// Caller's names and the record names they give inside the data folder,
// shared by the fake's tests and the Windows backend's, which must agree.
#pragma once

#include <string>

struct RecordNameCase {
  std::u16string name;
  std::u16string record;
};

inline const RecordNameCase kRecordNameCases[] = {
    {u"app.xml", u"app.KTQ"},   {u"app", u"app.KTQ"},
    {u"a.b.c", u"a.b.KTQ"},     {u".hidden", u".KTQ"},
    {u"a.b c", u"a.b c.KTQ"},   {u"dir.x\\file", u"dir.x\\file.KTQ"},
    {u"sub/rec.txt", u"sub/rec.KTQ"}, {u"app.KTQ", u"app.KTQ"},
    {u"a.b/c", u"a.b/c.KTQ"},   {u"sub\\x.xml", u"sub\\x.KTQ"},
    {u"sub/dir.x\\file", u"sub/dir.x\\file.KTQ"},
    // As the system's join takes them: one leading separator, "." and
    // doubled separators are dropped.
    {u".\\setup.xml", u"setup.KTQ"}, {u"./setup.xml", u"setup.KTQ"},
    {u"\\lead.xml", u"lead.KTQ"},    {u"/lead.xml", u"lead.KTQ"},
    {u"sub\\.\\x.xml", u"sub\\x.KTQ"}, {u"sub\\\\x.xml", u"sub\\x.KTQ"},
    {u"sub//x", u"sub\\x.KTQ"},      {u"sub/\\x", u"sub\\x.KTQ"},
    {u".\\.\\a", u"a.KTQ"},        {u"\\./sub\\.\\.\\x", u"sub\\x.KTQ"},
};
