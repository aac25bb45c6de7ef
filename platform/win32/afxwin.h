// A small application and dialog framework in the shape of MFC's, over the
// headless dialog model: one application object whose InitInstance runs when
// the program starts, windows that wrap an HWND, and modal dialogs whose
// messages reach virtual handlers (what the framework's message maps do).
// Multi-byte build, as the setup programs that use it are.
#pragma once

#include <string>

#include "platform/win32/windows.h"

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  // Answers the icon the window had before.
  HICON SetIcon(HICON icon, BOOL bigIcon);
  void GetClientRect(LPRECT rect) const;
  BOOL IsIconic() const;

  HWND m_hWnd = nullptr;

 protected:
  // Message handlers; the defaults do what the platform does by default.
  virtual void OnPaint();
  virtual HCURSOR OnQueryDragIcon();
  // Runs the window's handler of one message; false when it has none.
  virtual bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

// The device context of one WM_PAINT (BeginPaint to EndPaint).
class CPaintDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC();
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL DrawIcon(int x, int y, HICON icon);

  HDC m_hDC = nullptr;
  PAINTSTRUCT m_ps{};

 private:
  HWND window_;
};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  // Runs the dialog from the application's resources until it ends; answers
  // EndDialog's result (-1 when it could not be made).
  virtual INT_PTR DoModal();
  void EndDialog(int result);

 protected:
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // FALSE ends the program at once (with ExitInstance's code).
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  HICON LoadIcon(UINT id) const;

  LPCSTR m_pszAppName;
  HINSTANCE m_hInstance = nullptr;
  // The program's arguments without its name.
  LPSTR m_lpCmdLine = nullptr;
  CWnd* m_pMainWnd = nullptr;

 private:
  friend int AfxWinMain(int argc, char** argv);
  std::string commandLine_;
};

// The application object of the program (the last one made).
CWinApp* AfxGetApp();
HINSTANCE AfxGetResourceHandle();

// The framework's program entry: gives the application its instance and
// command line and runs InitInstance, then ExitInstance. The command line is
// the host's arguments after the program's name, each quoted by the
// platform's rules where it needs it, so that a program started with that
// line gets the same arguments.
int AfxWinMain(int argc, char** argv);
