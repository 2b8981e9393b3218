// The page's one modal dialog, used for messages, confirmations and names.
import { $ } from './dom.js';

// One request at a time: a message that comes while a question is open (a
// refused drop during a confirmation) waits for it instead of taking over
// the dialog and leaving the question without an answer.
let turn = Promise.resolve();

function open(request) {
  const shown = turn.then(() => show(request));
  turn = shown.then(
    () => {},
    () => {},
  );
  return shown;
}

function show({ message, value = null, ok = 'OK', cancel = 'キャンセル', danger = false }) {
  const dialog = $('dialog');
  const input = $('dialog-input');
  const okButton = $('dialog-ok');
  const cancelButton = $('dialog-cancel');
  const withInput = value !== null && value !== undefined;

  $('dialog-message').textContent = message;
  input.hidden = !withInput;
  input.value = withInput ? value : '';
  okButton.textContent = ok;
  okButton.classList.toggle('danger', danger);
  okButton.classList.toggle('primary', !danger);
  cancelButton.hidden = !cancel;
  cancelButton.textContent = cancel ?? '';

  return new Promise((resolve) => {
    // Only a submit confirms. Chromium may close a dialog on Escape without a
    // cancel event (when the page had no user activation since it opened), and
    // such a close must not count as a confirmation.
    let submitted = false;
    cancelButton.onclick = () => dialog.close('cancel');
    // Escape closes the dialog right after this event; mark that close as a cancel.
    dialog.oncancel = () => {
      dialog.returnValue = 'cancel';
    };
    dialog.querySelector('form').onsubmit = (event) => {
      event.preventDefault();
      submitted = true;
      dialog.close('');
    };
    dialog.onclose = () => {
      const accepted = submitted && dialog.returnValue !== 'cancel';
      dialog.returnValue = '';
      if (!accepted) resolve(null);
      else resolve(withInput ? input.value.trim() : true);
    };

    dialog.showModal();
    if (withInput) {
      input.focus();
      input.select();
    } else if (cancel) {
      cancelButton.focus();
    } else {
      okButton.focus();
    }
  });
}

export async function askText(message, value = '') {
  const text = await open({ message, value: value ?? '', ok: '保存' });
  return text ? text : null;
}

export async function confirmDialog(message, ok = 'OK', danger = false) {
  return (await open({ message, ok, danger })) === true;
}

export async function showMessage(message) {
  await open({ message, cancel: null });
}
