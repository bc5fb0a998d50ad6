// The launcher's form: one class, two instances. The first (MainForm) shows
// the skin with per-pixel alpha; the second (MainFormFG) holds the controls
// and is cut to their shapes. Together they look and move like one window.
#pragma once
#include <memory>
#include "Units/Skin/ALProgressBar.h"
#include "Units/Engine/DownloaderThread.h"
#include "Units/Skin/ImgBtn.h"
#include "Units/Shell/Links.h"
#include "Units/Shell/Taskbar.h"
#include "Units/Skin/Pngpack.h"
#include "Vcl/Forms.h"
#include "Vcl/WebBrowser.h"

constexpr int PackResourceId = 1;
constexpr int SkinPictureId = -1;

// The form's size, which the skin picture has; the Start and Full-check
// buttons' sizes and frame counts, which their pictures fit.
constexpr int FormWidth = 849, FormHeight = 645;
constexpr int StartBtnWidth = 132, StartBtnHeight = 40;
constexpr unsigned StartBtnFrames = 60;
constexpr int FullCheckBtnWidth = 121, FullCheckBtnHeight = 16;

// What a picture of the image pack is for ("Start, under the mouse"), or
// empty for an id the form never shows.
UnicodeString PackPictureName(int32_t id);
// What the form needs of the picture under this id, or empty when this one
// serves: the skin an RGBA picture of the form's size; a button picture its
// button's size or, for Start's released and hover pictures, a strip of its
// frames. Start's disabled picture is never a strip: the button takes the
// size of the picture it shows at start-up, and cuts the others to that.
UnicodeString PackPictureProblem(int32_t id, const TPngImage& png);

// The foreground form shows what its update runs tell it (RunView).
class TMainForm : public TForm, public RunView {
public:
  explicit TMainForm(TComponent* owner);
  ~TMainForm() override;

  void Dispatch(TMessage& message) override;
  void WMNCHitTest(TMessage& message);
  void WMMove(TMessage& message);

  void FormCreate(TObject* sender);
  void CloseBtnClick(TObject* sender);
  void MinBtnClick(TObject* sender);
  void StartBtnClick(TObject* sender);
  void FullCheckBtnClick(TObject* sender);
  void WebsiteBtnClick(TObject* sender);
  void AccountBtnClick(TObject* sender);
  void ForumBtnClick(TObject* sender);
  void FbBtnClick(TObject* sender);
  void DiscordBtnClick(TObject* sender);
  void engBtnClick(TObject* sender);
  void secondlangBtnClick(TObject* sender);

  // Loads the language languageBase into the form; the suffix follows a
  // status text shown with a path.
  void ApplyLanguage(const UnicodeString& suffix);

  // The embedded browser's events.
  void BrowserDocumentComplete(TObject* sender, const UnicodeString& address);
  void BrowserBeforeNavigate2(TObject* sender, const UnicodeString& address, bool& cancel);
  void BrowserNewWindow2(TObject* sender, bool& cancel);

  void ShapeBackground(const TPngImage& skin);
  void ShapeForeground();
  void PaintHitMask();

  bool IsBackground() const;
  const TBitmap& HitMask() const { return *hitMask; }
  TPngPack& Pack() { return *pack; }
  const TStringList& Texts() const { return *texts; }
  int LanguageBase() const { return languageBase; }
  TWebBrowser* Browser() const { return browser; }
  TDownloaderThread* Downloader() const { return downloader.get(); }
  TTaskbarProgress* TaskbarList() const { return taskbarList; }
  bool BrowserReady() const { return browserReady; }

  // RunView: the run's progress, texts and buttons on this form's controls.
  void SetBarPosition(RunBar bar, int64_t position) override;
  void SetBarMax(RunBar bar, int64_t max) override;
  int64_t BarMax(RunBar bar) override;
  void SetStatus(int id, const UnicodeString& textOrSuffix) override;
  void SetLabelText(RunLabel label, const UnicodeString& text) override;
  void SetLabelsVisible(bool visible) override;
  void SetTaskbarState(TaskbarState state) override;
  void SetButtonsEnabled(bool enabled) override;
  UnicodeString Text(int id) override;
  void EndApplication() override;

  // The form design, in creation order.
  TImage* background = nullptr;
  TALProgressBar* file_progress = nullptr;
  TImgBtn* CloseBtn = nullptr;
  TALProgressBar* total_progress = nullptr;
  TImgBtn* MinBtn = nullptr;
  TImgBtn* ForumBtn = nullptr;
  TImgBtn* FbBtn = nullptr;
  TLabel* downloadStatus = nullptr;
  TImgBtn* StartBtn = nullptr;
  TImgBtn* FullCheckBtn = nullptr;
  TLabel* lblStatus = nullptr;
  TImgBtn* engBtn = nullptr;
  TImgBtn* secondlangBtn = nullptr;
  TLabel* speedStatus = nullptr;
  TLabel* fileProgress = nullptr;
  TLabel* totalProgress = nullptr;
  TImgBtn* WebsiteBtn = nullptr;
  TImgBtn* AccountBtn = nullptr;
  TImgBtn* DiscordBtn = nullptr;
  TPanel* Panel1 = nullptr;

private:
  void CreateDesign();
  void ForgetDesign();
  void SwitchLanguage(TImgBtn* button);
  void CreateBrowser();
  // Builds a run of the given kind, replaces (and so waits for) the previous
  // one, and starts it.
  void StartRun(bool fullCheck);

  TTaskbarProgress* taskbarList = nullptr;
  std::unique_ptr<TStringList> texts;
  int languageBase = 0;
  std::unique_ptr<TPngPack> pack;
  std::unique_ptr<TBitmap> hitMask;
  std::unique_ptr<TDownloaderThread> downloader;
  TWebBrowser* browser = nullptr;
  bool browserReady = false;
  LinkSettings links;
};

extern TMainForm* MainForm;
extern TMainForm* MainFormFG;
extern bool foregroundDrag;

// Adds the RCDATA font resource of that name for this process; any failure
// is shown and ends the process with exit code 1.
void LoadFontResource(const UnicodeString& name);
// True for an http or https address.
bool IsWebAddress(const UnicodeString& address);

// The program: creates both windows and runs the message loop.
int RunLauncher();
