import { render } from 'preact';
import { initLanguage } from './i18n.js';
import { MainPage } from './MainPage.jsx';
import { SessionBarPage } from './SessionBarPage.jsx';
import './style.css';

initLanguage();
const sessionBar = new URLSearchParams(window.location.search).has('sessionbar');
if (sessionBar) document.documentElement.classList.add('sessionbar');
render(sessionBar ? <SessionBarPage /> : <MainPage />, document.getElementById('app'));
