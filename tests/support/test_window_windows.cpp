// A small Win32 program that opens top-level windows as its command line says, for the tests of
// window focus, of the control-labels helper, and of screen capture and input. Copies of it
// under other names are other programs as far as process paths go.
//
//   --window <title> <width> <height>   a top-level window (shown; the last one shown is in front)
//   --popup-window <title> <w> <h>      a top-level window without frame, of exactly that size
//   --minimised                         the last window is shown minimised
//   --modal <title>                     the last window is disabled behind a visible popup it owns
//   --button <caption>                  a push button in the last window (the caption may be empty
//                                       or hold line breaks)
//   --disabled-button <caption>         the same, disabled
//   --hidden-button <caption>           the same, never shown (it keeps its place in the layout)
//   --far-button <caption>              a button far outside the window's visible part
//   --buttons <n>                       n buttons captioned "B1" to "Bn"
//   --annotated-button <name>           a button without caption whose accessible name is set by
//                                       Dynamic Annotation (where the accessibility runtime has it)
//   --blocks                            the last window paints the colour blocks of
//                                       test_window_layout.h on white
//   --edit                              a multi-line edit control in the last window, with the
//                                       keyboard focus
//   --report <file>                     what the windows receive, one JSON object a line (below)
//   --seconds <n>                       the program ends by itself after n seconds (default 60)
//   --hang                              once the windows are up, it stops taking messages (a hung
//                                       application) until its time is up
//   --read-foreground <file>            opens no window: writes what is in front (another
//                                       program's window) to the file and ends (below)
//
// Report lines, each flushed as it is written ("w" is "main" for a top-level window, "edit" for
// the edit control; x and y are client coordinates of the top-level window):
//   {"msg":"ready"}                                      every window is up
//   {"w":..,"msg":"down"|"up"|"dblclk","button":"left"|"right","x":..,"y":..}
//   {"w":..,"msg":"move","x":..,"y":..}                  only while a button is held
//   {"w":..,"msg":"wheel","delta":..}
//   {"w":..,"msg":"keydown"|"keyup"|"syskeydown"|"syskeyup","vk":..}
//   {"w":..,"msg":"char","unit":..}                      one UTF-16 unit
//   {"w":"edit","msg":"text","units":[..]}               the edit's whole text after each change
//   {"w":"main","msg":"clicked","units":[..]}            a button was clicked; its caption
//
// "--read-foreground" writes one line: the foreground window's class, title and the text of its
// first edit control (each as UTF-16 units; the edit's read with WM_GETTEXT), or {} when no window
// is in front:
//   {"class":[..],"title":[..],"edit":[..]|null}
#include <windows.h>

#include <initguid.h>
#include <oleacc.h>
#include <shellapi.h>
#include <share.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "support/test_window_layout.h"

namespace {

using zelt::test::ClientRect;

FILE* report = nullptr;
std::set<HWND> blockWindows;
WNDPROC editProcedure = nullptr;

void writeLine(const std::string& line) {
  if (report == nullptr) return;
  std::fputs((line + "\n").c_str(), report);
  std::fflush(report);
}

// The client point of a message in the coordinates of the top-level window.
POINT topLevelPoint(HWND w, LPARAM lp) {
  POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  HWND top = GetAncestor(w, GA_ROOT);
  if (top != nullptr && top != w) MapWindowPoints(w, top, &p, 1);
  return p;
}

const char* source(HWND w) { return GetAncestor(w, GA_ROOT) == w ? "main" : "edit"; }

// Reports what a window receives (when there is a report).
void reportMessage(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  if (report == nullptr) return;
  const std::string head = std::string("{\"w\":\"") + source(w) + "\",\"msg\":\"";
  auto mouse = [&](const char* what, const char* button) {
    const POINT p = topLevelPoint(w, lp);
    writeLine(head + what + "\",\"button\":\"" + button + "\",\"x\":" + std::to_string(p.x) +
              ",\"y\":" + std::to_string(p.y) + "}");
  };
  auto key = [&](const char* what) { writeLine(head + what + "\",\"vk\":" + std::to_string(wp) + "}"); };
  switch (message) {
    case WM_LBUTTONDOWN: mouse("down", "left"); break;
    case WM_LBUTTONUP: mouse("up", "left"); break;
    case WM_LBUTTONDBLCLK: mouse("dblclk", "left"); break;
    case WM_RBUTTONDOWN: mouse("down", "right"); break;
    case WM_RBUTTONUP: mouse("up", "right"); break;
    case WM_RBUTTONDBLCLK: mouse("dblclk", "right"); break;
    case WM_MOUSEMOVE:
      if ((wp & (MK_LBUTTON | MK_RBUTTON)) != 0) {
        const POINT p = topLevelPoint(w, lp);
        writeLine(head + "move\",\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + "}");
      }
      break;
    case WM_MOUSEWHEEL:
      writeLine(head + "wheel\",\"delta\":" + std::to_string(GET_WHEEL_DELTA_WPARAM(wp)) + "}");
      break;
    case WM_KEYDOWN: key("keydown"); break;
    case WM_KEYUP: key("keyup"); break;
    case WM_SYSKEYDOWN: key("syskeydown"); break;
    case WM_SYSKEYUP: key("syskeyup"); break;
    case WM_CHAR: writeLine(head + "char\",\"unit\":" + std::to_string(wp & 0xFFFF) + "}"); break;
    default: break;
  }
}

// UTF-16 units as a JSON array.
std::string unitsArray(const std::wstring& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(static_cast<unsigned>(text[i]));
  }
  return out + "]";
}

// A window's whole text, through WM_GETTEXT (which another program's window answers too).
std::wstring windowText(HWND w) {
  const LRESULT n = SendMessageW(w, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT read = SendMessageW(w, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(read));
  return text;
}

// A control's whole text as a report line's "units".
void reportText(HWND control, const char* head) {
  writeLine(std::string(head) + "\"units\":" + unitsArray(windowText(control)) + "}");
}

int readForeground(const std::wstring& file) {
  std::string line = "{}";
  if (HWND w = GetForegroundWindow(); w != nullptr) {
    wchar_t cls[256];
    const int n = GetClassNameW(w, cls, 256);
    HWND edit = FindWindowExW(w, nullptr, L"EDIT", nullptr);
    line = "{\"class\":" + unitsArray(std::wstring(cls, n > 0 ? static_cast<std::size_t>(n) : 0)) +
           ",\"title\":" + unitsArray(windowText(w)) +
           ",\"edit\":" + (edit != nullptr ? unitsArray(windowText(edit)) : std::string("null")) + "}";
  }
  FILE* out = _wfopen(file.c_str(), L"wb");
  if (out == nullptr) return 3;
  const bool written = std::fputs((line + "\n").c_str(), out) >= 0;
  return std::fclose(out) == 0 && written ? 0 : 3;
}

// System keys are only recorded by a reporting program: Alt+F4 must not close its window, and
// Alt must not put it in menu mode, which would swallow the keys after it.
bool swallowedSystemKey(UINT message) {
  return report != nullptr && (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP || message == WM_SYSCHAR);
}

LRESULT CALLBACK editProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  reportMessage(w, message, wp, lp);
  if (swallowedSystemKey(message)) return 0;
  return CallWindowProcW(editProcedure, w, message, wp, lp);
}

void paintBlocks(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT client{};
  GetClientRect(w, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  for (const auto& block : zelt::test::kColourBlocks) {
    HBRUSH brush = CreateSolidBrush(RGB(block.red, block.green, block.blue));
    const RECT r{block.rect.left, block.rect.top, block.rect.right, block.rect.bottom};
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }
  EndPaint(w, &ps);
}

LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  reportMessage(w, message, wp, lp);
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_PAINT:
      if (blockWindows.count(w) != 0) {
        paintBlocks(w);
        return 0;
      }
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // A drag keeps arriving here when it leaves the window.
      if (report != nullptr) SetCapture(w);
      break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      if (GetCapture() == w) ReleaseCapture();
      break;
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
      if (swallowedSystemKey(message)) return 0;
      break;
    case WM_SYSCOMMAND:
      if (report != nullptr && ((wp & 0xFFF0) == SC_KEYMENU || (wp & 0xFFF0) == SC_CLOSE)) return 0;
      break;
    case WM_COMMAND:
      if (HIWORD(wp) == EN_CHANGE) reportText(reinterpret_cast<HWND>(lp), "{\"w\":\"edit\",\"msg\":\"text\",");
      if (HIWORD(wp) == BN_CLICKED && lp != 0) {
        reportText(reinterpret_cast<HWND>(lp), "{\"w\":\"main\",\"msg\":\"clicked\",");
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(w, message, wp, lp);
}

// Names a button through Dynamic Annotation; false when the runtime is not there.
bool annotate(HWND button, const std::wstring& name) {
  IAccPropServices* services = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                              reinterpret_cast<void**>(&services)))) {
    return false;
  }
  const HRESULT hr =
      services->SetHwndPropStr(button, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME, name.c_str());
  services->Release();
  return SUCCEEDED(hr);
}

int clientWidth(HWND w) {
  RECT r{};
  GetClientRect(w, &r);
  return r.right - r.left;
}

HWND makeButton(HWND parent, HINSTANCE instance, const std::wstring& caption, const ClientRect& r, DWORD style) {
  return CreateWindowExW(0, L"BUTTON", caption.c_str(), WS_CHILD | BS_PUSHBUTTON | style, r.left, r.top,
                         r.right - r.left, r.bottom - r.top, parent, nullptr, instance, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);
  if (args.size() == 2 && args[0] == L"--read-foreground") return readForeground(args[1]);

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSW cls{};
  cls.style = CS_DBLCLKS;
  cls.lpfnWndProc = windowProc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = L"ZeltTestWindow";
  RegisterClassW(&cls);

  // The report is opened first, so that every window's messages reach it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == L"--report") {
      report = _wfsopen(args[i + 1].c_str(), L"wb", _SH_DENYNO);
      if (report == nullptr) return 3;
    }
  }

  UINT seconds = 60;
  bool hang = false;
  HWND last = nullptr;
  int count = 0;
  int buttons = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    const bool more = i + 1 < args.size();
    if ((a == L"--window" || a == L"--popup-window") && i + 3 < args.size()) {
      const int width = _wtoi(args[i + 2].c_str());
      const int height = _wtoi(args[i + 3].c_str());
      // A framed window may be made larger than asked (its smallest tracking size); a popup not.
      const DWORD style = a == L"--window" ? WS_OVERLAPPEDWINDOW : WS_POPUP;
      last = CreateWindowExW(0, cls.lpszClassName, args[i + 1].c_str(), style, 40 + 30 * count, 40 + 30 * count,
                             width, height, nullptr, nullptr, instance, nullptr);
      ++count;
      buttons = 0;
      ShowWindow(last, SW_SHOWNORMAL);
      SetForegroundWindow(last);
      i += 3;
    } else if (a == L"--minimised" && last != nullptr) {
      ShowWindow(last, SW_SHOWMINIMIZED);
    } else if (a == L"--modal" && more && last != nullptr) {
      HWND popup = CreateWindowExW(WS_EX_DLGMODALFRAME, cls.lpszClassName, args[i + 1].c_str(),
                                   WS_POPUP | WS_CAPTION | WS_SYSMENU, 120, 120, 320, 200, last, nullptr, instance,
                                   nullptr);
      EnableWindow(last, FALSE);
      ShowWindow(popup, SW_SHOWNORMAL);
      SetForegroundWindow(popup);
      SetActiveWindow(popup);
      ++i;
    } else if ((a == L"--button" || a == L"--annotated-button" || a == L"--disabled-button" ||
                a == L"--hidden-button") &&
               more && last != nullptr) {
      const bool annotated = a == L"--annotated-button";
      DWORD style = a == L"--hidden-button" ? 0 : WS_VISIBLE;
      if (a == L"--disabled-button") style |= WS_DISABLED;
      HWND button = makeButton(last, instance, annotated ? L"" : args[i + 1],
                               zelt::test::buttonRect(buttons, clientWidth(last)), style);
      ++buttons;
      if (annotated) annotate(button, args[i + 1]);
      ++i;
    } else if (a == L"--far-button" && more && last != nullptr) {
      makeButton(last, instance, args[i + 1], zelt::test::kFarButtonRect, WS_VISIBLE);
      ++i;
    } else if (a == L"--buttons" && more && last != nullptr) {
      const int n = _wtoi(args[i + 1].c_str());
      for (int k = 1; k <= n; ++k) {
        makeButton(last, instance, L"B" + std::to_wstring(k), zelt::test::buttonRect(buttons, clientWidth(last)),
                   WS_VISIBLE);
        ++buttons;
      }
      ++i;
    } else if (a == L"--blocks" && last != nullptr) {
      blockWindows.insert(last);
      InvalidateRect(last, nullptr, TRUE);
    } else if (a == L"--edit" && last != nullptr) {
      const ClientRect& r = zelt::test::kEditRect;
      HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                  WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
                                  r.left, r.top, r.right - r.left, r.bottom - r.top, last, nullptr, instance, nullptr);
      editProcedure = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&editProc)));
      SetFocus(edit);
    } else if (a == L"--report" && more) {
      ++i;  // opened above
    } else if (a == L"--hang") {
      hang = true;
    } else if (a == L"--seconds" && more) {
      seconds = static_cast<UINT>(_wtoi(args[i + 1].c_str()));
      ++i;
    } else {
      return 2;
    }
  }
  if (hang) {
    // What is queued now is handled (so that the starter sees the program idle), then nothing.
    MSG pending;
    while (PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&pending);
      DispatchMessageW(&pending);
    }
    Sleep(seconds * 1000);
    return 0;
  }
  // Never left behind by a test that fails half-way.
  SetTimer(nullptr, 0, seconds * 1000, nullptr);
  // The first paint is done before the starter is told that the windows are up.
  for (HWND w : blockWindows) UpdateWindow(w);
  writeLine("{\"msg\":\"ready\"}");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == nullptr) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (report != nullptr) std::fclose(report);
  CoUninitialize();
  return 0;
}
