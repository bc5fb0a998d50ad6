// The launcher's form: one class, two instances. The first (MainForm) shows
// the skin with per-pixel alpha; the second (MainFormFG) holds the controls
// and is cut to their shapes. Together they look and move like one window.
#pragma once
#include <memory>
#include "Units/ALProgressBar.h"
#include "Units/ImgBtn.h"
#include "Units/Pngpack.h"
#include "Vcl/Forms.h"

constexpr int PackResourceId = 1;
constexpr int SkinPictureId = -1;

class TMainForm : public TForm {
public:
  explicit TMainForm(TComponent* owner);
  ~TMainForm() override;

  void Dispatch(TMessage& message) override;
  void WMNCHitTest(TMessage& message);
  void WMMove(TMessage& message);

  void FormCreate(TObject* sender);
  void CloseBtnClick(TObject* sender);
  void MinBtnClick(TObject* sender);

  void ShapeBackground(const TPngImage& skin);
  void ShapeForeground();
  void PaintHitMask();

  bool IsBackground() const;
  const TBitmap& HitMask() const { return *hitMask; }
  TPngPack& Pack() { return *pack; }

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

  void* taskbarList = nullptr;
  std::unique_ptr<TStringList> texts;
  int languageBase = 0;
  std::unique_ptr<TPngPack> pack;
  std::unique_ptr<TBitmap> hitMask;
  bool browserReady = false;
};

extern TMainForm* MainForm;
extern TMainForm* MainFormFG;
extern bool foregroundDrag;

// The program: creates both windows and runs the message loop.
int RunLauncher();
