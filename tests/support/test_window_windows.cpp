// A small Win32 program that opens top-level windows as its command line says, for the tests of
// window focus and of the control-labels helper. Copies of it under other names are other
// programs as far as process paths go.
//
//   --window <title> <width> <height>   a top-level window (shown; the last one shown is in front)
//   --minimised                         the last window is shown minimised
//   --modal <title>                     the last window is disabled behind a visible popup it owns
//   --button <caption>                  a push button in the last window (the caption may be empty)
//   --annotated-button <name>           a button without caption whose accessible name is set by
//                                       Dynamic Annotation (where the accessibility runtime has it)
//   --seconds <n>                       the program ends by itself after n seconds (default 60)
//   --hang                              once the windows are up, it stops taking messages (a hung
//                                       application) until its time is up
#include <windows.h>

#include <initguid.h>
#include <oleacc.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_CLOSE) {
    DestroyWindow(w);
    return 0;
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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSW cls{};
  cls.lpfnWndProc = windowProc;
  cls.hInstance = instance;
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = L"ZeltTestWindow";
  RegisterClassW(&cls);

  UINT seconds = 60;
  bool hang = false;
  HWND last = nullptr;
  int count = 0;
  int buttons = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == L"--window" && i + 3 < args.size()) {
      const int width = _wtoi(args[i + 2].c_str());
      const int height = _wtoi(args[i + 3].c_str());
      last = CreateWindowExW(0, cls.lpszClassName, args[i + 1].c_str(), WS_OVERLAPPEDWINDOW, 40 + 30 * count,
                             40 + 30 * count, width, height, nullptr, nullptr, instance, nullptr);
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
    } else if ((a == L"--button" || a == L"--annotated-button") && more && last != nullptr) {
      const bool annotated = a == L"--annotated-button";
      HWND button = CreateWindowExW(0, L"BUTTON", annotated ? L"" : args[i + 1].c_str(),
                                    WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10 + 110 * buttons, 10, 100, 30, last,
                                    nullptr, instance, nullptr);
      ++buttons;
      if (annotated) annotate(button, args[i + 1]);
      ++i;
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
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == nullptr) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  CoUninitialize();
  return 0;
}
