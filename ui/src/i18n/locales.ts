// Texts of the other UI locales. They start with what has been translated;
// any key missing here falls back to en-US, and a failure code without any
// text shows the native message.
const quit = (title: string, pause: string, resume: string) => ({
  'quit.title': title,
  'transfers.pauseAll': pause,
  'transfers.resumeAll': resume,
});

export const OTHER_LOCALES: Record<string, Record<string, string>> = {
  vn: quit('Thoát Plover Mantic?', 'Tạm dừng truyền tải', 'Tiếp tục truyền tải'),
  ja: quit('Plover Mantic を終了しますか？', '転送を一時停止', '転送を再開'),
  'de-DE': {
    'signin.submit': 'Anmelden',
    'signin.password': 'Passwort',
    'account.signOut': 'Abmelden',
    'settings.title': 'Einstellungen',
    ...quit('Plover Mantic beenden?', 'Übertragungen pausieren', 'Übertragungen fortsetzen'),
  },
  'es-ES': quit('¿Salir de Plover Mantic?', 'Pausar transferencias', 'Reanudar transferencias'),
  'fr-FR': quit('Quitter Plover Mantic ?', 'Mettre les transferts en pause', 'Reprendre les transferts'),
  'pt-PT': quit('Sair do Plover Mantic?', 'Pausar transmissões', 'Retomar transmissões'),
  'it-IT': quit('Uscire da Plover Mantic?', 'Metti in pausa i trasferimenti', 'Riprendi i trasferimenti'),
  ko: quit('Plover Mantic를 종료하시겠습니까?', '전송 일시 중지', '전송 재개'),
  'tr-TR': quit("Plover Mantic'tan çıkılsın mı?", 'Aktarımları duraklat', 'Aktarımları sürdür'),
};
