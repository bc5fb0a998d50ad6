/*
 * Builds both launcher windows from code and wires them together. The first instance created
 * becomes the background: it loads the settings, paints the skin as a per-pixel-alpha layered
 * window and deletes its controls. The second keeps the controls, loads fonts and language texts,
 * cuts its window to the visible controls, starts the update run and hosts the web strip. Drag
 * hit-testing and WM_MOVE keep the two windows at the same position. The run reports through the
 * Set methods, and a status shown by id is drawn again in the new language on a switch.
 */
#include "Units/Shell/MainWnd.h"
#include <optional>
#include "Platform/Platform.h"
#include "Units/Shell/Misc.h"
#include "Units/Shell/Settings.h"
#include "Units/Engine/StatusText.h"
#include "Units/Shell/Taskbar.h"
#include "Vcl/WindowSystem.h"

TMainForm* MainForm = nullptr;
TMainForm* MainFormFG = nullptr;
bool foregroundDrag = false;

namespace {
// Pictures of the form design travel as named resources of the executable.
TPngImage DesignPng(const char* name) {
  TPngImage png;
  // A missing resource leaves the picture empty; DesignPicture and the buttons pass it on as an
  // empty picture rather than failing.
  if (auto bytes = Platform::LoadRcData(U("DESIGN_") + U(name))) png.LoadFromBytes(bytes->data(), bytes->size());
  return png;
}

TPicture DesignPicture(const char* name) {
  TPicture p;
  TPngImage png = DesignPng(name);
  if (!png.Empty()) p.Assign(png);
  return p;
}

TLabel* MakeLabel(TMainForm* form, const char16_t* name, TRect r, int fontHeight, TColor color) {
  auto* l = new TLabel(form);
  l->Name = name;
  l->SetParent(form);
  l->SetBounds(r.Left, r.Top, r.Width(), r.Height());
  // Tag 1 marks the label as a drag area for PaintHitMask; on lblStatus, the Tag later holds the
  // id of the status text.
  l->Tag = 1;
  l->Color = clBtnFace;
  l->Font.Name = u"Cambria";
  l->Font.Height = fontHeight;
  l->Font.Color = color;
  return l;
}

// An image button with its four pictures from the design, sized to them.
TImgBtn* MakeButton(TMainForm* form, const char16_t* name, int left, int top, int width, int height,
                    const char* art, bool shown) {
  auto* b = new TImgBtn(form);
  b->Name = name;
  b->SetParent(form);
  b->SetBounds(left, top, width, height);
  b->AutoSize = true;
  // Buttons made without art (Start and Full check) get their pictures from the pack in
  // ApplyLanguage instead.
  if (art) {
    const std::string base(art);
    b->UpPict() = DesignPicture((base + "_UP").c_str());
    b->OverPict() = DesignPicture((base + "_OVER").c_str());
    b->DownPict() = DesignPicture((base + "_DOWN").c_str());
    b->DisPict() = DesignPicture((base + "_DIS").c_str());
    b->SetPicture(b->UpPict());
  }
  // A hidden button is also disabled, and ShapeForeground and PaintHitMask skip it, so it neither
  // enters the window region nor takes clicks.
  if (!shown) {
    b->SetVisible(false);
    b->SetEnabled(false);
  }
  return b;
}

TALProgressBar* MakeBar(TMainForm* form, const char16_t* name, int left, int top) {
  auto* bar = new TALProgressBar(form);
  bar->Name = name;
  bar->SetParent(form);
  bar->SetBounds(left, top, 661, 18);
  // Tag 1 makes the bar a drag area in the hit mask, like the labels.
  bar->Tag = 1;
  bar->Background() = DesignPng("BAR_BG");
  bar->Bar() = DesignPng("BAR_FILL");
  bar->Peak() = DesignPng("BAR_PEAK");
  bar->SetMax(100);
  bar->SetPeakX(-1);
  return bar;
}

const TColor kTextGrey = RGB(129, 131, 134);
const TColor kTextGold = RGB(184, 173, 140);
}  // namespace

TMainForm::TMainForm(TComponent* owner) : TForm(owner) {
  CreateDesign();
  texts = std::make_unique<TStringList>();
  languageBase = 0;
  pack = std::make_unique<TPngPack>();
  hitMask = std::make_unique<TBitmap>();
}

TMainForm::~TMainForm() {
  // The browser and the update run go first; the run may still reach the
  // controls until it has ended.
  delete browser;
  browser = nullptr;
  downloader.reset();
  delete taskbarList;
  taskbarList = nullptr;
  hitMask.reset();
  pack.reset();
  texts.reset();
}

void TMainForm::CreateDesign() {
  BorderStyle = TFormBorderStyle::bsNone;
  Caption = u"Vantorra";
  SetClientSize(FormWidth, FormHeight);
  Color = clBtnFace;
  DoubleBuffered = true;
  Font.Name = u"Tahoma";
  Font.Height = -11;
  Position = TPosition::poScreenCenter;
  SetVisible(true);
  OnCreate = [this](TObject* s) { FormCreate(s); };

  background = new TImage(this);
  background->Name = u"background";
  background->SetParent(this);
  background->SetBounds(0, 0, FormWidth, FormHeight);
  background->AutoSize = true;

  file_progress = MakeBar(this, u"file_progress", 94, 468);
  CloseBtn = MakeButton(this, u"CloseBtn", 772, 149, 14, 14, "CLOSE", true);
  CloseBtn->OnClick = [this](TObject* s) { CloseBtnClick(s); };
  total_progress = MakeBar(this, u"total_progress", 94, 500);
  MinBtn = MakeButton(this, u"MinBtn", 747, 149, 14, 14, "MIN", true);
  MinBtn->OnClick = [this](TObject* s) { MinBtnClick(s); };
  ForumBtn = MakeButton(this, u"ForumBtn", 705, 621, 15, 15, "FORUM", false);
  ForumBtn->OnClick = [this](TObject* s) { ForumBtnClick(s); };
  FbBtn = MakeButton(this, u"FbBtn", 740, 597, 15, 15, "FB", false);
  FbBtn->OnClick = [this](TObject* s) { FbBtnClick(s); };

  downloadStatus = MakeLabel(this, u"downloadStatus", Bounds(601, 487, 155, 12), -11, kTextGrey);
  downloadStatus->Alignment = TAlignment::taRightJustify;
  downloadStatus->Font.ClearType = true;

  StartBtn = MakeButton(this, u"StartBtn", 359, 547, StartBtnWidth, StartBtnHeight, nullptr, true);
  StartBtn->SetEnabled(false);
  StartBtn->SetFramesCount(StartBtnFrames);
  StartBtn->SetInterval(30);
  StartBtn->OnClick = [this](TObject* s) { StartBtnClick(s); };
  FullCheckBtn = MakeButton(this, u"FullCheckBtn", 634, 518, FullCheckBtnWidth, FullCheckBtnHeight, nullptr, true);
  FullCheckBtn->SetEnabled(false);
  FullCheckBtn->OnClick = [this](TObject* s) { FullCheckBtnClick(s); };

  lblStatus = MakeLabel(this, u"lblStatus", Bounds(94, 515, 542, 17), -15, kTextGrey);
  lblStatus->SetCaption(u"Loading...");
  lblStatus->Font.ClearType = true;

  engBtn = MakeButton(this, u"engBtn", 772, 53, 19, 12, "ENG", false);
  // A language button's Tag is that language's base: its string ids and pack picture ids start
  // there, at 0 for this button and 100 for the other.
  engBtn->Tag = 0;
  engBtn->OnClick = [this](TObject* s) { engBtnClick(s); };
  secondlangBtn = MakeButton(this, u"secondlangBtn", 772, 35, 19, 12, "SECONDLANG", false);
  secondlangBtn->Tag = 100;
  secondlangBtn->OnClick = [this](TObject* s) { secondlangBtnClick(s); };

  speedStatus = MakeLabel(this, u"speedStatus", Bounds(631, 455, 125, 12), -11, kTextGrey);
  speedStatus->Alignment = TAlignment::taRightJustify;
  speedStatus->Font.ClearType = true;
  fileProgress = MakeLabel(this, u"fileProgress", Bounds(94, 451, 120, 17), -15, kTextGold);
  fileProgress->SetCaption(u"File Progress");
  totalProgress = MakeLabel(this, u"totalProgress", Bounds(94, 483, 120, 17), -15, kTextGold);
  totalProgress->SetCaption(u"Total Progress");

  WebsiteBtn = MakeButton(this, u"WebsiteBtn", 705, 543, 19, 18, "WEBSITE", true);
  WebsiteBtn->OnClick = [this](TObject* s) { WebsiteBtnClick(s); };
  AccountBtn = MakeButton(this, u"AccountBtn", 737, 543, 18, 18, "ACCOUNT", true);
  AccountBtn->OnClick = [this](TObject* s) { AccountBtnClick(s); };
  DiscordBtn = MakeButton(this, u"DiscordBtn", 738, 618, 18, 18, "DISCORD", false);
  DiscordBtn->OnClick = [this](TObject* s) { DiscordBtnClick(s); };

  // Panel1 is never shown. Its bounds place the browser strip and are always part of the
  // foreground region.
  Panel1 = new TPanel(this);
  Panel1->Name = u"Panel1";
  Panel1->SetParent(this);
  Panel1->SetBounds(772, 8, 752, 21);
  Panel1->Bevel = false;
  Panel1->SetVisible(false);
}

// Called after ShapeBackground has deleted every control, so that nothing later reaches a freed
// control through these pointers.
void TMainForm::ForgetDesign() {
  background = nullptr;
  file_progress = total_progress = nullptr;
  CloseBtn = MinBtn = ForumBtn = FbBtn = StartBtn = FullCheckBtn = nullptr;
  engBtn = secondlangBtn = WebsiteBtn = AccountBtn = DiscordBtn = nullptr;
  downloadStatus = lblStatus = speedStatus = fileProgress = totalProgress = nullptr;
  Panel1 = nullptr;
}

// The instance stored in MainForm, which RunLauncher creates first, is the background one.
bool TMainForm::IsBackground() const { return this == MainForm; }

void TMainForm::Dispatch(TMessage& message) {
  switch (message.Msg) {
    case WM_MOVE: WMMove(message); break;
    case WM_NCHITTEST: WMNCHitTest(message); break;
    default: TForm::Dispatch(message);
  }
}

void TMainForm::WMNCHitTest(TMessage& message) {
  // A disabled window returns without handling the message.
  if (!Enabled()) return;
  bool drag = false;
  if (!IsBackground()) {
    TRect r;
    if (Ws::GetWindowRect(Handle(), r)) {
      // Screen coordinates become window-relative ones; a point outside the mask counts as no drag
      // area.
      const int x = MessageX(message) - r.Left, y = MessageY(message) - r.Top;
      drag = x >= 0 && y >= 0 && x < hitMask->Width() && y < hitMask->Height() && hitMask->ScanLine(y)[x] != 0;
    }
  }
  // Remembered for WMMove: only a move that the user started by dragging the foreground may pull
  // the background along.
  foregroundDrag = drag;
  // Answering HTCAPTION makes the system drag the window. The whole background and the marked
  // areas of the foreground drag, while the foreground's other parts pass the message on, so
  // controls get their mouse input as usual.
  if (IsBackground() || drag)
    message.Result = HTCAPTION;
  else
    TForm::Dispatch(message);
}

void TMainForm::WMMove(TMessage&) {
  if (!Enabled()) return;
  // The foreground also moves when the background places it; without this check, that move would
  // be sent back to the background.
  if (!IsBackground() && !foregroundDrag) return;
  TRect r;
  if (!Ws::GetWindowRect(Handle(), r)) return;
  // The background pulls the foreground, and the foreground pulls the background.
  TMainForm* other = (IsBackground() && MainFormFG) ? MainFormFG : MainForm;
  if (other) Ws::MoveWindowToTop(other->Handle(), r.Left, r.Top);
}

// Ends the process at once with code 0, without closing the forms.
void TMainForm::CloseBtnClick(TObject*) { Platform::ExitProcess(0); }

void TMainForm::MinBtnClick(TObject*) { Application->Minimize(); }

void TMainForm::ShapeBackground(const TPngImage& skin) {
  // The layered window takes colour bytes and one alpha byte per pixel.
  if (skin.GetColorType() != TPngImage::ctRGBA)
    throw Exception(u"The skin picture must be an RGB picture with an alpha channel");
  // The window takes the skin's size before a bitmap of the same size is handed to the layered
  // window.
  SetBounds(Left(), Top(), skin.Width(), skin.Height());
  TBitmap bmp(skin.Width(), skin.Height(), TPixelFormat::pf32bit);
  for (int y = 0; y < skin.Height(); ++y) {
    const uint8_t* src = skin.Scanline(y);
    const uint8_t* alpha = skin.AlphaScanline(y);
    uint8_t* dst = bmp.ScanLine(y);
    for (int x = 0; x < skin.Width(); ++x) {
      // Colour bytes are premultiplied by alpha as c*a/255, rounded. For example, c 200 with a 128
      // gives (51200+255)/510 = 100, and alpha 255 leaves a colour unchanged.
      const unsigned a = alpha[x];
      // Rounded like the system's multiply-divide: halves away from zero.
      for (int k = 0; k < 3; ++k) dst[4 * x + k] = static_cast<uint8_t>((src[3 * x + k] * a * 2 + 255) / 510);
      dst[4 * x + 3] = static_cast<uint8_t>(a);
    }
  }
  // A window updated this way shows only the bitmap, so the controls are deleted afterwards and
  // their pointers cleared.
  Ws::AddLayeredStyle(Handle());
  Ws::UpdateLayered(Handle(), bmp);
  while (ControlCount() > 0) delete Controls(ControlCount() - 1);
  ForgetDesign();
}

void TMainForm::ShapeForeground() {
  TRegionMask region(Width(), Height());
  // The region starts with the browser strip's bounds, because Panel1 itself is hidden and skipped
  // in the loop below.
  region.UnionRect(Panel1->BoundsRect());
  pack->Load(PackResourceId);
  TPngImage skin;
  pack->GetImage(SkinPictureId, skin);
  // The skin is drawn by the background control, which is left out of the region, so only the
  // parts of it under other controls can show.
  background->SetPicture(skin);
  for (int i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (!c->Visible() || c == background) continue;
    region.UnionRect(c->BoundsRect());
    auto* button = dynamic_cast<TImgBtn*>(c);
    const TPngImage* png = button ? button->Picture().Png() : nullptr;
    // Fully transparent pixels of a button picture are toggled out of the region, so the window
    // follows the button's outline. Only image buttons are traced; other controls keep their whole
    // rectangles.
    if (!png || !png->HasTransparency()) continue;
    for (int y = 0; y < png->Height(); ++y)
      for (int x = 0; x < png->Width(); ++x)
        if (png->PixelAlpha(x, y) == 0) region.XorPixel(c->Left() + x, c->Top() + y);
  }
  Ws::SetRegion(Handle(), region);
  // White becomes the colour key, so any white pixel left inside the region is see-through too.
  Color = clWhite;
  TransparentColorValue = Color;
  TransparentColor = true;
  Ws::SetColorKey(Handle(), TransparentColorValue);
}

// Paints an 8-bit mask of the form's size: black everywhere, and white over each visible,
// Tag-marked control that is not an image button. WMNCHitTest treats a nonzero byte as a drag
// area, so labels and progress bars move the windows while buttons keep their clicks. FormCreate
// paints it once.
void TMainForm::PaintHitMask() {
  hitMask->SetPixelFormat(TPixelFormat::pf8bit);
  hitMask->SetSize(Width(), Height());
  hitMask->FillRect(Rect(0, 0, Width(), Height()), clBlack);
  for (int i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (c->Visible() && c->Tag != 0 && !dynamic_cast<TImgBtn*>(c)) hitMask->FillRect(c->BoundsRect(), clWhite);
  }
}

void TMainForm::FormCreate(TObject*) {
  // The background is created first, and it loads the settings that the foreground then reads from
  // AppSettings.
  if (IsBackground()) {
    LoadSettings();
    if (!AppSettings.noShortcut)
      CreateDesktopIcon(Platform::ExePath(), AppSettings.shortcutName, Platform::ExeFolder(), u"Play Vantorra");
    pack->Load(PackResourceId);
    TPngImage skin;
    pack->GetImage(SkinPictureId, skin);
    ShapeBackground(skin);
    return;
  }
  pack->Load(PackResourceId);
  // One font resource per language, named by each font text (id 0, 100, ...).
  for (int id = 0;; id += 100) {
    const UnicodeString fontText = Platform::LoadStr(id);
    if (fontText.empty()) break;
    // Only the part before '|' names the font resource. A font text without '|' passes an empty
    // name, which LoadFontResource answers by ending the program.
    const auto bar = fontText.find(u'|');
    LoadFontResource(bar == UnicodeString::npos ? UnicodeString() : fontText.substr(0, bar));
  }
  // An empty suffix is passed because no status with a suffix is shown yet.
  ApplyLanguage(UnicodeString());
  ShapeForeground();
  // The taskbar progress is tied to MainForm's window handle, not to this foreground window's.
  taskbarList = CreateTaskbarProgress(MainForm->Handle());
  // Both buttons stay disabled until SetButtonsEnabled turns them on.
  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);
  PaintHitMask();
  CreateBrowser();
  StartRun(false);
}

// The first run is made with fullCheck false, and the Full check button starts one with true. Each
// call replaces the previous run object.
void TMainForm::StartRun(bool fullCheck) {
  DownloadSettings settings;
  settings.view = this;
  settings.address = AppSettings.baseUrl;
  settings.startPath = AppSettings.startProgram;
  settings.fullCheck = fullCheck;
  settings.publicKeys = AppSettings.publicKeys;
  auto run = std::make_unique<TDownloaderThread>(settings, &AppSettings.lastUpdate);
  downloader = std::move(run);  // the previous run's object goes, after its run has ended
  downloader->Start();
}

// ------------------------------------------------------------ what a run shows

void TMainForm::SetBarPosition(RunBar bar, int64_t position) {
  // Each value goes to the chosen bar; only the total bar also drives the taskbar.
  TALProgressBar* b = bar == RunBar::File ? file_progress : total_progress;
  b->SetPosition(position);
  // The taskbar gets the bar's values as they now stand: a new maximum of
  // the same flush reaches it only with the next position.
  if (bar == RunBar::Total && taskbarList) taskbarList->SetProgressValue(b->Position(), b->Max());
}

void TMainForm::SetBarMax(RunBar bar, int64_t max) { (bar == RunBar::File ? file_progress : total_progress)->SetMax(max); }

int64_t TMainForm::BarMax(RunBar bar) { return (bar == RunBar::File ? file_progress : total_progress)->Max(); }

// An id of 0 shows textOrSuffix as it stands and leaves the Tag alone. A positive id shows that
// text, and a negative id formats text -id with the suffix: SetStatus(-7, s) shows
// FormatStatus(Text(7), s) and stores -7.
void TMainForm::SetStatus(int id, const UnicodeString& textOrSuffix) {
  if (id == 0) {
    lblStatus->SetCaption(textOrSuffix);
    return;
  }
  // The id goes into the label's Tag: a language switch shows the same
  // message in the other language.
  lblStatus->Tag = id;
  lblStatus->SetCaption(id < 0 ? FormatStatus(Text(-id), textOrSuffix) : Text(id));
}

void TMainForm::SetLabelText(RunLabel label, const UnicodeString& text) {
  (label == RunLabel::Download ? downloadStatus : speedStatus)->SetCaption(text);
}

void TMainForm::SetLabelsVisible(bool visible) {
  downloadStatus->SetVisible(visible);
  speedStatus->SetVisible(visible);
}

void TMainForm::SetTaskbarState(TaskbarState state) {
  if (taskbarList)
    taskbarList->SetProgressState(state == TaskbarState::Normal ? TTaskbarProgress::Normal : TTaskbarProgress::NoProgress);
}

void TMainForm::SetButtonsEnabled(bool enabled) {
  StartBtn->SetEnabled(enabled);
  FullCheckBtn->SetEnabled(enabled);
}

// Ids outside the loaded texts give an empty text.
UnicodeString TMainForm::Text(int id) { return id >= 0 && id < texts->Count() ? (*texts)[id] : UnicodeString(); }

void TMainForm::EndApplication() {
  if (Application) Application->Terminate();
}

void TMainForm::FullCheckBtnClick(TObject*) {
  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);
  StartRun(true);
}

// Loads texts from languageBase up to the first id without a string, so a language's text 0 has id
// languageBase. Text 0 is the font text "resource|face": the face is the part after '|', or the
// whole text when there is no '|'.
void TMainForm::ApplyLanguage(const UnicodeString& suffix) {
  texts->Clear();
  for (int id = languageBase;; ++id) {
    const UnicodeString text = Platform::LoadStr(id);
    if (text.empty()) break;
    texts->Add(text);
  }
  const UnicodeString& fontText = (*texts)[0];
  const auto bar = fontText.find(u'|');
  const UnicodeString face = bar == UnicodeString::npos ? fontText : fontText.substr(bar + 1);

  // MakeLabel gave lblStatus Tag 1, so even before any status is set, the caption is drawn again
  // (here as text 1) and the labels' fonts are set.
  const int t = lblStatus->Tag;
  if (t != 0) {
    lblStatus->SetCaption(t > 0 ? (*texts)[t] : FormatStatus((*texts)[-t], suffix));
    for (TLabel* l : {lblStatus, downloadStatus, speedStatus, totalProgress, fileProgress}) {
      l->Font.Name = face;
      l->Invalidate();
    }
  }
  // Texts 11 and 12 are the captions of the two progress labels.
  fileProgress->SetCaption((*texts)[11]);
  totalProgress->SetCaption((*texts)[12]);

  // The pictures go into the buttons' own picture objects; their frame lists
  // are cut from them at the next tick.
  TPngImage png;
  // Pack ids count from languageBase: +50 to +52 for Full check and +53 to +55 for Start. Each
  // group runs disabled, then released and pressed, then under the mouse, as kPackPictures lists
  // them. The picture shown follows the button's current enabled state.
  for (auto [button, first] : {std::pair{FullCheckBtn, 50}, std::pair{StartBtn, 53}}) {
    pack->GetImage(languageBase + first, png);
    button->DisPict().Assign(png);
    if (!button->Enabled()) button->SetPicture(png);
    pack->GetImage(languageBase + first + 1, png);
    button->UpPict().Assign(png);
    button->DownPict().Assign(png);
    if (button->Enabled()) button->SetPicture(png);
    pack->GetImage(languageBase + first + 2, png);
    button->OverPict().Assign(png);
  }
}

void TMainForm::SwitchLanguage(TImgBtn* button) {
  // Clicking the language already in use does nothing.
  if (button->Tag == languageBase) return;
  UnicodeString suffix;
  // The suffix is read back from the caption with the old language's template before the texts are
  // replaced, then formatted into the new one.
  if (lblStatus->Tag < 0) suffix = ExtractSuffix((*texts)[-lblStatus->Tag], lblStatus->Caption());
  languageBase = button->Tag;
  ApplyLanguage(suffix);
}

void TMainForm::engBtnClick(TObject*) { SwitchLanguage(engBtn); }
void TMainForm::secondlangBtnClick(TObject*) { SwitchLanguage(secondlangBtn); }

void TMainForm::StartBtnClick(TObject*) {
  const UnicodeString path = Platform::ExeFolder() + AppSettings.startProgram;
  // The path is quoted: unquoted, a folder name with a space in it would let
  // the system try a different program first.
  if (!Platform::ModuleLoaded(path)) Platform::StartProgram(u"\"" + path + u"\"");
  // Closing the application's main form ends the launcher, whether or not a program was started
  // just now.
  if (TForm* main = Application ? Application->MainForm() : nullptr) main->Close();
}

namespace {
void OpenLink(const UnicodeString& address) {
  // The address is opened by the system shell, with the background window as owner.
  Platform::ShellOpen(address, MainForm ? MainForm->Handle() : nullptr);
}
}  // namespace

void TMainForm::WebsiteBtnClick(TObject*) { OpenLink(links.website); }
void TMainForm::AccountBtnClick(TObject*) { OpenLink(links.account); }
void TMainForm::ForumBtnClick(TObject*) { OpenLink(links.forum); }
void TMainForm::FbBtnClick(TObject*) { OpenLink(links.fb); }
void TMainForm::DiscordBtnClick(TObject*) { OpenLink(links.discord); }

bool IsWebAddress(const UnicodeString& address) {
  auto starts = [&](const char16_t* scheme) {
    const UnicodeString s(scheme);
    if (address.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char16_t c = address[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      if (c != s[i]) return false;
    }
    return true;
  };
  return starts(u"http://") || starts(u"https://");
}

void TMainForm::CreateBrowser() {
  // Until the first document completes, navigations are let through, so the operator's page can
  // load.
  browserReady = false;
  browser = new TWebBrowser(this, this);
  browser->SetBounds(Panel1->BoundsRect());
  browser->OnDocumentComplete = [this](TObject* s, const UnicodeString& a) { BrowserDocumentComplete(s, a); };
  browser->OnBeforeNavigate2 = [this](TObject* s, const UnicodeString& a, bool& c) { BrowserBeforeNavigate2(s, a, c); };
  browser->OnNewWindow2 = [this](TObject* s, bool& c) { BrowserNewWindow2(s, c); };
  // The strip stays hidden until BrowserDocumentComplete sees the page fully loaded.
  browser->SetVisible(false);
  // The page is the operator's; without one the strip stays hidden.
  links = LoadLinks();
  if (!links.page.empty()) browser->Navigate(links.page);
}

void TMainForm::BrowserDocumentComplete(TObject*, const UnicodeString&) {
  // The event can arrive before the whole page is ready; only the complete state shows the strip.
  if (browser->ReadyState() != READYSTATE_COMPLETE_VALUE) return;
  browserReady = true;
  browser->SetVisible(true);
  SendToBack(Panel1);
  browser->BringToFront();
  Invalidate();
}

void TMainForm::BrowserBeforeNavigate2(TObject*, const UnicodeString& address, bool& cancel) {
  // Once the page is shown, every navigation in the strip is cancelled. http and https addresses
  // open in the system's handler instead, and any other address is dropped.
  if (!browserReady) return;
  cancel = true;
  if (IsWebAddress(address)) OpenLink(address);
}

void TMainForm::BrowserNewWindow2(TObject*, bool& cancel) {
  // New windows are refused once the page is shown, and the current address appears in a message
  // box instead.
  if (!browserReady) return;
  cancel = true;
  Platform::ShowMessageBox(browser->LocationURL(), u"NewWindow2", Platform::mbOK | Platform::mbIconInformation);
}

// Does not return on failure: it shows the failing step, asks the application to end and exits the
// process with code 1. An empty name fails at the FindResource step without any lookup.
void LoadFontResource(const UnicodeString& name) {
  auto fail = [](const char16_t* step) {
    Platform::ShowMessageBox(u"Failure", step, Platform::mbOK | Platform::mbIconError);
    if (Application) Application->Terminate();
    Platform::ExitProcess(1);
  };
  auto font = name.empty() ? std::nullopt : Platform::LoadRcData(name);
  if (!font) fail(u"FindResource");
  if (!Platform::AddPrivateFont(*font)) fail(u"AddFontMemResourceEx");
}

int RunLauncher() {
  TApplication app;
  Application = &app;
  try {
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    // MainForm is created first: its FormCreate loads the settings and makes it the background.
    // MainFormFG, created second, is the foreground.
    Application->CreateForm(MainForm);
    Application->CreateForm(MainFormFG);
    Application->Run();
  } catch (const Exception& e) {
    Application->ShowException(e);
  } catch (const Platform::ExitRequest&) {
    throw;
  } catch (...) {
    // Anything that is not the platform's exception is reported without text.
    Application->ShowException(Exception(UnicodeString()));
  }
  // Reached after Run ends or after an exception has been shown. The globals are cleared so that
  // nothing reaches the destroyed forms, and the result is 0 either way.
  app.DestroyComponents();
  MainForm = MainFormFG = nullptr;
  Application = nullptr;
  return 0;
}

namespace {
struct PackPicture {
  int32_t id;  // of the first language; the second's is 100 more
  const char16_t* name;
  int width, height;
  unsigned frames;  // 1: one frame only
};

// Lists every picture the launcher takes from the pack, with its size and frame count. Ids 50-55
// match the offsets that ApplyLanguage reads from languageBase.
const PackPicture kPackPictures[] = {
    {SkinPictureId, u"the skin", FormWidth, FormHeight, 1},
    {50, u"Full check, disabled", FullCheckBtnWidth, FullCheckBtnHeight, 1},
    {51, u"Full check, released and pressed", FullCheckBtnWidth, FullCheckBtnHeight, 1},
    {52, u"Full check, under the mouse", FullCheckBtnWidth, FullCheckBtnHeight, 1},
    {53, u"Start, disabled", StartBtnWidth, StartBtnHeight, 1},
    {54, u"Start, released and pressed", StartBtnWidth, StartBtnHeight, StartBtnFrames},
    {55, u"Start, under the mouse", StartBtnWidth, StartBtnHeight, StartBtnFrames},
};

const PackPicture* FindPackPicture(int32_t id, bool& second) {
  for (const PackPicture& p : kPackPictures) {
    if (p.id == id) return second = false, &p;
    // Only non-negative ids have a second-language form: 154 finds entry 54 with second set, while
    // 99 does not match the skin's -1.
    if (p.id >= 0 && p.id + 100 == id) return second = true, &p;
  }
  return nullptr;
}

UnicodeString Size(int width, int height) { return IntToStr(width) + u"x" + IntToStr(height); }
}  // namespace

// An id not in the table gives an empty name.
UnicodeString PackPictureName(int32_t id) {
  bool second = false;
  const PackPicture* p = FindPackPicture(id, second);
  if (!p) return UnicodeString();
  return UnicodeString(p->name) + (second ? u" (second language)" : u"");
}

// An empty result means the picture fits; otherwise the text says what is needed.
UnicodeString PackPictureProblem(int32_t id, const TPngImage& png) {
  bool second = false;
  const PackPicture* p = FindPackPicture(id, second);
  if (!p) return u"an id the launcher shows";
  if (id == SkinPictureId) {
    if (png.GetColorType() == TPngImage::ctRGBA && png.Width() == p->width && png.Height() == p->height)
      return UnicodeString();
    return u"an RGBA picture of " + Size(p->width, p->height);
  }
  const TPictureFit fit = FitOfPicture(png, p->width, p->height, p->frames);
  // A single frame of the exact size always fits, but a strip of frames fits only an entry that
  // has more than one frame.
  if (fit == TPictureFit::Frame || (fit == TPictureFit::Strip && p->frames > 1)) return UnicodeString();
  UnicodeString need = Size(p->width, p->height);
  // For Start under the mouse, the text reads "WxH, or a strip of N such frames: Wx(H*N) in RGB or
  // RGBA", using the Start button's size and frame count.
  if (p->frames > 1)
    need += u", or a strip of " + IntToStr(int64_t{p->frames}) + u" such frames: " +
            Size(p->width, p->height * static_cast<int>(p->frames)) + u" in RGB or RGBA";
  return need;
}
