// The records that some commands take as one structured argument, under the names the catalogue
// gives them. Each record is declared once, by the module that owns it (src/records for the
// page requests, src/settings for the theme file); the generated argument readers find them here.
#pragma once

#include "records/bookmark.h"
#include "records/bug_report.h"
#include "records/image.h"
#include "records/note.h"
#include "records/tab.h"
#include "settings/records.h"

namespace kes::commands {

using records::AnchorAdjust;
using records::AnchorRect;
using records::AnchorRequest;
using records::AssetIn;
using records::BugAttachmentDto;
using records::DupOptions;
using records::ImageEditReq;
using records::ImageWriteReq;
using records::LinkCheckOptions;
using records::NoteOpenOp;
using records::NoteOpenReq;
using records::NoteSaveReq;
using settings::StoredTheme;
using settings::ThemesFile;

}  // namespace kes::commands
