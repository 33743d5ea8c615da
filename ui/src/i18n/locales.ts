// Texts of the other UI locales. They start with what has been translated;
// any key missing here falls back to en-US, and a failure code without any
// text shows the native message.
export const OTHER_LOCALES: Record<string, Record<string, string>> = {
  vn: { 'quit.title': 'Thoát Plover Mantic?', 'notice.paused': 'Tạm dừng truyền tải' },
  ja: { 'quit.title': 'Plover Mantic を終了しますか？', 'nav.settings': '設定' },
  'de-DE': {
    'signin.submit': 'Anmelden',
    'signin.password': 'Passwort',
    'account.signOut': 'Abmelden',
    'settings.title': 'Einstellungen',
    'quit.title': 'Plover Mantic beenden?',
  },
  'es-ES': { 'quit.title': '¿Salir de Plover Mantic?' },
  'fr-FR': { 'quit.title': 'Quitter Plover Mantic ?' },
  'pt-PT': { 'quit.title': 'Sair do Plover Mantic?' },
  'it-IT': { 'quit.title': 'Uscire da Plover Mantic?' },
  ko: { 'quit.title': 'Plover Mantic를 종료하시겠습니까?' },
  'tr-TR': { 'quit.title': "Plover Mantic'tan çıkılsın mı?" },
};
