; Tarrowvane's Windows installer: a per-user installation (no elevation) of the program and its
; page files side by side, with a Start-menu shortcut and an uninstaller. It takes the switches
; the updater starts it with: "/VERYSILENT" (no window at all), "/SUPPRESSMSGBOXES" (no message
; box) and "/NORESTART" (never a reboot); NSIS's own "/S" works too.
; makensis -DVERSION=x.y.z -DPROGRAM=<tarrowvane.exe> -DPAGES=<web folder> -DOUTFILE=<setup.exe>
; A 64-bit installer for the 64-bit program (and for hosts that run only 64-bit programs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define APP "Tarrowvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarrowvane"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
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

Section "Install"
  SetOutPath "$INSTDIR"
  ; An update starts us just before the running program quits: wait for it to let go of its file.
  StrCpy $2 0
  ${While} ${FileExists} "$INSTDIR\tarrowvane.exe"
    ClearErrors
    Delete "$INSTDIR\tarrowvane.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${EndWhile}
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
  Delete "$INSTDIR\tarrowvane.exe"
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
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
