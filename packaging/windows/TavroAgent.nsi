; The Tavro Agent installer, TavroAgentSetup.exe, built by build-setup.sh:
;
;   makensis -DARCH=x86|amd64 -DTREE=<installed tree> -DSOURCE_DIR=<repository>
;            -DOUTFILE=<setup.exe> -DINSTALLED_LIST=<file> -D<layout path>=...
;            TavroAgent.nsi
;
; Installs, under the folder the user picks (default "Program Files\Tavro
; Agent"), the tree a Windows build installs (cmake --install, laid out by
; cmake/InstallationLayout.cmake, whose paths come as AGENT, BIN_DIR,
; DATA_DIR, CONFIG_DIR, CONFIG_IN_TREE, LOG_DIR, LOG_FILE and NOTICES_FILE):
; bin\TavroAgent.exe, bin\htdocs\ (the demo site),
; data\config\rt.xml (kept if present, so a reinstall keeps the
; configuration), log\ with an empty Durnel.log (kept if present), which
; every user may write but not delete, and the libraries' notices, plus a
; Start-menu entry and a start at log-on if chosen.  The finish page offers
; to run the agent.
;
; The uninstaller stops a running agent first, removes the files the
; installer installed (INSTALLED_LIST names them, with their folders, which
; go only when empty) and keeps log\ and data\ unless asked to remove them:
; pages and programs an administrator added to the site stay.  An upgrade
; over an installation in the same folder first runs that installation's
; own uninstaller, if it is one that removes only its own files, so that
; files the new version no longer has go too.
;
; "Start at log-on" is checked in the interactive setup of a new
; installation (a tray agent is there to be at hand whenever its user is;
; the Debian package starts it at every desktop log-on too) and shows what
; an installation already there does.  A silent installation keeps to its
; command line, as it always has: the start at log-on only with /LOGON, or
; where the installation it replaces had it.
;
; Silent use:  TavroAgentSetup.exe /S [/LOGON] [/RUN] [/D=<folder>]
;              Uninstall.exe /S [/REMOVEDATA]
; (/RUN starts the agent when the installation is done, as the finish
; page's "Run Tavro Agent" does: for the user who runs the setup, so not for
; deployment tools that run it as the system.  /D= must come last and is
; given without quotes, as with every NSIS installer.)

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define PRODUCT "Tavro Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TavroAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; How long a running agent gets to stop: 50 checks, 200 ms apart.
!define STOP_CHECKS 50

!if "${ARCH}" == "amd64"
  Target amd64-unicode
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  Target x86-unicode
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

Var RunWhenInstalled

!define MUI_ICON "${SOURCE_DIR}/res/tray.ico"
!define MUI_UNICON "${SOURCE_DIR}/res/tray.ico"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION RunAgent
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running agent to end as its Exit would (it handles a close request
; of its hidden window that way) and waits until its window is gone.
!macro DEFINE_STOP_RUNNING_AGENT prefix
Function ${prefix}StopRunningAgent
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${PRODUCT}" "${PRODUCT}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Stopping the running ${PRODUCT}"
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=10000
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopWhile} $1 < ${STOP_CHECKS}
FunctionEnd
!macroend
!insertmacro DEFINE_STOP_RUNNING_AGENT ""
!insertmacro DEFINE_STOP_RUNNING_AGENT "un."

; The agent runs as the user who installs, not with the setup's
; administrator rights, which its CGI programs and server-side includes
; would get too: Windows' shell starts it, as a double click would.
Function RunAgent
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${AGENT}"'
FunctionEnd

; An installation in this folder whose uninstaller removes only its own
; files (those of earlier versions remove the whole site folder) takes its
; files away before this version's go in; it keeps log\ and data\.
Function RemoveEarlierVersion
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "RemovesOnlyItsOwnFiles"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 = 1
  ${AndIf} $1 == $INSTDIR
  ${AndIf} ${FileExists} "$INSTDIR\Uninstall.exe"
    DetailPrint "Removing the files of the installed version"
    ExecWait '"$INSTDIR\Uninstall.exe" /S _?=$INSTDIR'
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SectionAgent
  SectionIn RO
  Call StopRunningAgent
  Call RemoveEarlierVersion

  ; The program and the demo site (with its CGI program built for Windows).
  SetOutPath "$INSTDIR\${BIN_DIR}"
  File /r "${TREE}/${BIN_DIR}/*"
  SetOutPath "$INSTDIR"
  File "${TREE}/${NOTICES_FILE}"
  SetOutPath "$INSTDIR\${CONFIG_DIR}"
  SetOverwrite off
  File "${TREE}/${CONFIG_IN_TREE}"
  SetOverwrite on
  CreateDirectory "$INSTDIR\${LOG_DIR}"
  ; The log file is created here, by the administrator who installs, and
  ; kept with its entries when it exists ("a" opens it without emptying it):
  ; a file a user's agent created would be that user's, who could delete it
  ; and put something else in its place for the other users' agents.  One
  ; such file from an earlier installation is handed to the Administrators
  ; group before the folder's rights are set, which then replace the rights
  ; its creator inherited.
  FileOpen $0 "$INSTDIR\${LOG_FILE}" a
  FileClose $0
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\${LOG_FILE}" /setowner *S-1-5-32-544'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not give $INSTDIR\${LOG_FILE} to the Administrators group (icacls: $0)"
  ${EndIf}
  ; Every user's agent writes its log here, also users who may not write
  ; anywhere else under Program Files (their log would otherwise go nowhere,
  ; or into a VirtualStore nobody looks at): read, write data and append
  ; (in the folder: create files), no more: neither delete nor change a
  ; file's attributes.  /grant:r replaces what an earlier installation
  ; granted (modify, which includes delete).  The groups are named by their
  ; SIDs, which hold whatever the system's language calls them.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\${LOG_DIR}" /grant:r *S-1-5-32-545:(OI)(CI)(RX,WD,AD)'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not let every user write $INSTDIR\${LOG_DIR} (icacls: $0)"
  ${EndIf}
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${AGENT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "RemovesOnlyItsOwnFiles" 1
  ; The next section sets it up again when chosen.
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
SectionEnd

Section "Start at log-on" SectionLogon
  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${AGENT}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionAgent} "The agent, its demo site in bin\htdocs, its configuration and its log."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionLogon} "Starts the agent whenever a user logs on to this computer."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  SetShellVarContext all
  !if "${ARCH}" == "amd64"
    SetRegView 64
  !endif
  ; Checked for a new installation in the interactive setup; otherwise as
  ; the installation already there has it.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "UninstallString"
  ReadRegStr $1 HKLM "${RUN_KEY}" "${PRODUCT}"
  ${If} $0 == ""
    ${If} ${Silent}
      SectionSetFlags ${SectionLogon} 0
    ${EndIf}
  ${ElseIf} $1 == ""
    SectionSetFlags ${SectionLogon} 0
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOGON" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionLogon} ${SF_SELECTED}
  ${EndIf}
  StrCpy $RunWhenInstalled 0
  ClearErrors
  ${GetOptions} $0 "/RUN" $1
  ${IfNot} ${Errors}
    StrCpy $RunWhenInstalled 1
  ${EndIf}
FunctionEnd

; The finish page runs it when its box is checked; a silent installation
; has no finish page.
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} $RunWhenInstalled = 1
    Call RunAgent
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" SectionUninstallAgent
  SectionIn RO
  Call un.StopRunningAgent

  ; What the installer installed, then the folders that leaves empty.
  !include "${INSTALLED_LIST}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Log and configuration (log, data)" SectionUninstallData
  RMDir /r "$INSTDIR\${LOG_DIR}"
  RMDir /r "$INSTDIR\${DATA_DIR}"
SectionEnd

; Last: the folder goes only when nothing was kept in it.
Section "-un.Folder"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  SetShellVarContext all
  !if "${ARCH}" == "amd64"
    SetRegView 64
  !endif
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionUninstallData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
