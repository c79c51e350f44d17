; Tarrowvane's Windows installer: a per-user installation (no elevation) of the program and its
; page files side by side, with a Start-menu shortcut and an uninstaller. It takes the switches
; the updater starts it with: "/VERYSILENT" (no window at all), "/SUPPRESSMSGBOXES" (no message
; box), "/NORESTART" (never a reboot), "/MINIMIZED" (the program was running hidden) and
; "/D=<folder>" (the running program's folder, last); NSIS's own "/S" works too. A running copy is
; closed in order first (install and uninstall); a silent installation starts the program again.
; makensis -DVERSION=x.y.z -DPROGRAM=<tarrowvane.exe> -DPAGES=<web folder> -DOUTFILE=<setup.exe>
; A 64-bit installer for the 64-bit program (and for hosts that run only 64-bit programs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define APP "Tarrowvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarrowvane"
; The running program's hidden tray window: closing it quits the program in order.
!define TRAY_CLASS "TarrowvaneTrayWindow"
; The program's quit waits up to 10 s for its services; this leaves it room.
!define QUIT_WAIT_MS 20000
!define STILL_RUNNING "Tarrowvane is still running and could not be closed.$\r$\n$\r$\nQuit it from its tray icon, then run this again."

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${PAGES}/favicon.ico"
UninstallIcon "${PAGES}/favicon.ico"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
; A later installation (an update among them) goes where the user put the first one.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/VERYSILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
FunctionEnd

; Closes the running program in order, as its tray menu's "Quit" does: WM_CLOSE to its window,
; then a wait for its process to end, then for its file to be free. Any copy left running (one
; that ignores the request or does not end in time) is a clear failure, before anything changed.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  StrCpy $R9 0
  ${Do}
    FindWindow $R0 "${TRAY_CLASS}"
    ${If} $R0 == 0
      ${Break}
    ${EndIf}
    ; The same window again after its wait: the copy does not quit.
    ${If} $R9 >= 4
      Goto still_running
    ${EndIf}
    IntOp $R9 $R9 + 1
    StrCpy $R1 0
    System::Call 'user32::GetWindowThreadProcessId(p R0, *i .R1) i'
    ; SYNCHRONIZE: enough to wait for the end.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i R1) p .R2'
    SendMessage $R0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $R2 != 0
      System::Call 'kernel32::WaitForSingleObject(p R2, i ${QUIT_WAIT_MS}) i .R3'
      System::Call 'kernel32::CloseHandle(p R2)'
      ${If} $R3 != 0
        Goto still_running
      ${EndIf}
    ${Else}
      Sleep 1000
    ${EndIf}
  ${Loop}
  ; A copy without a window, or one in its last moments, lets go of its file soon.
  StrCpy $R9 0
  ${While} ${FileExists} "$INSTDIR\tarrowvane.exe"
    ClearErrors
    Delete "$INSTDIR\tarrowvane.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 > 20
      Goto still_running
    ${EndIf}
    Sleep 500
  ${EndWhile}
  Return
still_running:
  MessageBox MB_OK|MB_ICONSTOP "${STILL_RUNNING}" /SD IDOK
  Abort "${APP} is still running"
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; A silent installation (an update) starts the program again, hidden when it ran hidden.
Function .onInstSuccess
  ${IfNot} ${Silent}
    Return
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/MINIMIZED" $1
  ${If} ${Errors}
    Exec '"$INSTDIR\tarrowvane.exe"'
  ${Else}
    Exec '"$INSTDIR\tarrowvane.exe" --minimized'
  ${EndIf}
FunctionEnd

Section "Install"
  Call CloseRunning
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=tarrowvane.exe" "${PROGRAM}"
  ; The pages beside the program, where the shipped build looks first.
  File "${PAGES}/*.html"
  File "${PAGES}/*.js"
  File "${PAGES}/*.css"
  File "${PAGES}/favicon.ico"
  File "${PAGES}/favicon.png"
  File "${PAGES}/favicon.svg"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\tarrowvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarrowvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.CloseRunning
  Delete "$INSTDIR\*.html"
  Delete "$INSTDIR\*.js"
  Delete "$INSTDIR\*.css"
  Delete "$INSTDIR\favicon.ico"
  Delete "$INSTDIR\favicon.png"
  Delete "$INSTDIR\favicon.svg"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; A start-with-Windows shortcut would point at the removed program. The user's settings stay.
  Delete "$APPDATA\Microsoft\Windows\Start Menu\Programs\Startup\${APP}.lnk"
  ; Downloaded installers (and downloads cut short) go with the program.
  Delete "$LOCALAPPDATA\${APP}\updates\Tarrowvane-Setup-*"
  Delete "$LOCALAPPDATA\${APP}\updates\.Tarrowvane-download-*"
  RMDir "$LOCALAPPDATA\${APP}\updates"
  RMDir "$LOCALAPPDATA\${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
