// The records that cross the bridge, by the names the command catalogue gives them
// (catalogue.gen.ts looks every argument and reply record up here). A record a page already
// describes is that page's type, kept to the members it reads; the others are written out here
// from their JSON forms. A record the catalogue names and this map lacks fails the type check.
import type { ArchiveResult } from './pages/folder/archiveMenu';
import type { Bookmark, BookmarkHit, DeleteResult, DupGroup, DupOptions } from './pages/bookmarks/model';
import type { LinkCheckOptions, LinkCheckSnapshot } from './pages/bookmarks/LinkCheckPanel';
import type { ClipFormat, ClipItemPage } from './pages/clipboard/model';
import type { DownloadItem } from './pages/downloads/model';
import type { FolderListing } from './pages/folder/model';
import type { GroupSummary, ProbeHit } from './views/huddle/model';
import type { HistoryEntry, HistoryPageReply } from './pages/history/model';
import type { MemoFile } from './views/memo/model';
import type { Note, NoteAsset, NoteAssetData, NoteOpenReq, NotePage, NoteSaveReq } from './pages/notes/model';
import type { PasswordEntry, PasswordSummary } from './pages/passwords/model';
import type { ImportPreview, ImportResult } from './pages/passwords/PasswordWizards';
import type { PasswordSaveRequest } from './pages/passwords/SavePasswordPopup';
import type { PluginSession } from './pages/plugin/model';
import type { SettingDef } from './pages/settings/model';
import type { SourceMeta, SourceSlice } from './pages/viewsource/model';
import type { SqliteRows } from './pages/sqlite/model';
import type { SysInfo } from './pages/reportbug/ReportBugPage';
import type { TextFileContent } from './pages/text/model';
import type { ThemesFile, ThemesPayload } from './theme/theme';
import type { TodoItem } from './pages/todos/model';

export interface TabHistoryEntry {
  url: string;
  kind: 'user' | 'webview' | 'pagepush';
  created_at: number;
  title?: string;
}

export interface LoadError {
  url: string;
  reason: string;
  ctime: number;
  /** Classified failure details as JSON text. */
  detail?: string;
}

/** A tab as the shell reports it; keys it leaves out are absent, not null. */
export interface Tab {
  id: string;
  title: string;
  url: string;
  page_kind?: string;
  plugin_id?: string;
  loading: boolean;
  favicon: string | null;
  favicon_data?: string;
  muted: boolean;
  pinned: boolean;
  load_error?: LoadError;
  zoom: number;
  tab_history: TabHistoryEntry[];
  tab_history_index: number;
}

export interface ClosedTab {
  url: string;
  title: string;
  closed_at: number;
}

/** A page's request for a popup anchored to one of its elements (CSS pixels). */
export interface AnchorRequest {
  winId: string;
  rect: { x: number; y: number; w: number; h: number };
  adjust?: { dx: number; dy: number };
  rid: string;
  payload?: unknown;
}

// A type, not an interface: the certificate view reads it as a plain record of fields.
export type CertInfo = {
  subject: string;
  issuer: string;
  subjectDn: string;
  issuerDn: string;
  version: number;
  notBefore: string;
  notAfter: string;
  sha256: string;
  sha1: string;
  serial: string;
  signatureAlgorithm: string;
  keyAlgorithm: string;
  keySize: number;
  sanDns: string[];
  sanIp: string[];
  sanEmail: string[];
  sanUri: string[];
  keyUsage: string[];
  extendedKeyUsage: string[];
  isCa: boolean;
  pathLen: number | null;
  subjectKeyIdentifier: string | null;
  authorityKeyIdentifier: string | null;
  crlDistributionPoints: string[];
  ocspUrls: string[];
  policies: string[];
  issuerOrganization: string | null;
};

export interface HandlerRule {
  id: string;
  ext: string[];
  folders: string[];
  exclude: string[];
  kind: string;
  plugin: string;
}

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
  api_version: number;
  rules: HandlerRule[];
  permissions: string[];
}

export interface AttachmentFile {
  name: string;
  size: number;
  dataBase64: string;
}

export interface BugAttachmentDto {
  name: string;
  dataBase64: string;
}

export interface Records {
  AnchorRequest: AnchorRequest;
  ArchiveResult: ArchiveResult;
  AttachmentFile: AttachmentFile;
  Bookmark: Bookmark;
  BookmarkDeleteResult: DeleteResult;
  BookmarkHit: BookmarkHit;
  BugAttachmentDto: BugAttachmentDto;
  BugReportPrefill: { url: string | null };
  BugReportReceipt: { reportId: string };
  CertInfo: CertInfo;
  ClipboardFormats: { formats: ClipFormat[] };
  ClipItemPage: ClipItemPage;
  ClosedTab: ClosedTab;
  DownloadItem: DownloadItem;
  DupGroup: DupGroup;
  DupOptions: DupOptions;
  FolderListing: FolderListing;
  GroupSummary: GroupSummary;
  HistoryEntry: HistoryEntry;
  HistoryPage: HistoryPageReply;
  HuddleFileData: { name: string; size: number; mime: string; dataBase64: string };
  HuddlePrefill: { url: string | null; title: string | null };
  ImageEditPayload: { path: string };
  ImageEditReq: { path: string };
  ImageWriteReq: { path: string; dataB64: string };
  LinkCheckOptions: LinkCheckOptions;
  LinkCheckSnapshot: LinkCheckSnapshot;
  MemoFile: MemoFile;
  Note: Note;
  NoteAsset: NoteAsset;
  NoteAssetData: NoteAssetData;
  NoteOpenReq: NoteOpenReq;
  NotePage: NotePage;
  NoteSaved: { id: number; note: string };
  NoteSaveReq: NoteSaveReq;
  PasswordEntry: PasswordEntry;
  PasswordImportPreview: ImportPreview;
  PasswordImportResult: ImportResult;
  PasswordSaveRequest: PasswordSaveRequest;
  PasswordSummary: PasswordSummary;
  PluginInfo: PluginInfo;
  PluginSession: PluginSession;
  ProbeHit: ProbeHit;
  SettingDef: SettingDef;
  SourceMeta: SourceMeta;
  SourceSlice: SourceSlice;
  SqliteRows: SqliteRows;
  SysInfo: SysInfo;
  Tab: Tab;
  TextFileContent: TextFileContent;
  ThemesFile: ThemesFile;
  ThemesPayload: ThemesPayload;
  TodoItem: TodoItem;
}
